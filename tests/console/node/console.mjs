// Drives the web console in Debian's chromium through puppeteer-core, as a
// person would: clicks every menu entry, then declines transit tunnels from
// the commands page and waits for the page to come back by itself, then
// shows the page with a style file of the data folder and without it.
//
//   node console.mjs CHROMIUM BASE_URL DATA_DIR OUT_DIR
//
// Prints one JSON object with what it saw; screenshots go to OUT_DIR. Exits
// 1 with a line on stderr when a step fails.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [chromium, base, dataDir, outDir] = process.argv.slice(2);
const seen = {};

function fail(why) {
  console.error("console.mjs: " + why);
  process.exit(1);
}

async function menuEntries(page) {
  return page.$$eval(".menu a", (links) => links.map((a) => ({ text: a.textContent, href: a.getAttribute("href") })));
}

async function clickAndWait(page, selector, timeout = 15000) {
  const [response] = await Promise.all([page.waitForNavigation({ timeout }), page.click(selector)]);
  return response;
}

// The one link whose text is text.
async function linkWithText(page, text) {
  const found = [];
  for (const link of await page.$$("a"))
    if ((await link.evaluate((a) => a.textContent.trim())) === text) found.push(link);
  if (found.length !== 1) fail(`${found.length} links read "${text}" on ${page.url()}`);
  return found[0];
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "console-chromium-"));
  const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: profile, args });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 1000 });
    const first = await page.goto(base, { waitUntil: "load" });
    if (first.status() !== 200) fail(`main page answered ${first.status()}`);

    // every menu entry, in order, each reached by a click
    seen.menu = await menuEntries(page);
    seen.clicked = [];
    for (let i = 0; i < seen.menu.length; i++) {
      const response = await clickAndWait(page, `.menu a:nth-of-type(${i + 1})`);
      seen.clicked.push({ url: page.url(), status: response ? response.status() : 0 });
    }

    // commands: decline transit, then back on the commands page by its Refresh
    await clickAndWait(page, '.menu a[href$="?page=commands"]');
    const decline = await linkWithText(page, "Decline transit tunnels");
    const started = Date.now();
    await Promise.all([page.waitForNavigation(), decline.click()]);
    seen.afterCommand = await page.evaluate(() => document.body.innerText);
    const back = await page.waitForNavigation({ timeout: 7000 }).catch(() => null);
    seen.backAfterMs = Date.now() - started;
    seen.backUrl = page.url();
    if (!back) fail(`no way back to the commands page within 7 s (at ${page.url()})`);
    seen.transitLinks = await page.$$eval(".commands a", (links) =>
      links.map((a) => a.textContent).filter((t) => t.includes("transit")),
    );

    // a style file of the data folder takes over at the next page, until it goes
    const folder = path.join(dataDir, "webconsole");
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, "style.css"), "body { background: #0000ff; }\n");
    await page.goto(base, { waitUntil: "load" });
    await page.screenshot({ path: path.join(outDir, "styled.png") });
    fs.unlinkSync(path.join(folder, "style.css"));
    await page.goto(base, { waitUntil: "load" });
    await page.screenshot({ path: path.join(outDir, "unstyled.png") });
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(JSON.stringify(seen));
}

main().catch((e) => fail(e.stack || String(e)));
