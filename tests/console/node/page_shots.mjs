// Opens console pages one after another in Debian's chromium through
// puppeteer-core, as a person's browser shows them: each page's DOM (as
// the browser has built it) and a picture of the whole page go to OUT_DIR
// as N.html and N.png, N counting from 0 in the order given. A dialog that
// a page opens (script run from outside text) is written down and
// dismissed; every page's load event, which waits for its images (and so
// for their error handlers), has passed before the next is opened.
//
//   node page_shots.mjs CHROMIUM OUT_DIR WIDTH URL...
//
// Prints one JSON object: {"pages": [{"url", "status", "dialogs": [...]}]}.
// Exits 1 with a line on stderr when a page cannot be opened.

import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [chromium, outDir, width, ...urls] = process.argv.slice(2);

function fail(why) {
  console.error("page_shots.mjs: " + why);
  process.exit(1);
}

const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const profile = fs.mkdtempSync(path.join(outDir, "profile-"));
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: profile, args });
const seen = { pages: [] };
try {
  const page = await browser.newPage();
  await page.setViewport({ width: Number(width), height: 900 });
  let dialogs = [];
  page.on("dialog", async (dialog) => {
    dialogs.push(dialog.type() + ":" + dialog.message());
    await dialog.dismiss();
  });
  for (const [n, url] of urls.entries()) {
    dialogs = [];
    const response = await page.goto(url, { waitUntil: "load", timeout: 30000 });
    if (!response) fail("no response for " + url);
    fs.writeFileSync(path.join(outDir, `${n}.html`), await page.content());
    await page.screenshot({ path: path.join(outDir, `${n}.png`), fullPage: true });
    seen.pages.push({ url, status: response.status(), dialogs });
  }
} catch (e) {
  fail(String(e));
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(seen));
