// Loads pages in Debian's chromium through puppeteer-core, as a person's
// browser does, and says what it saw. Two uses:
//
//   node pages.mjs proxied CHROMIUM PROXY URL
//     URL through the HTTP proxy PROXY (host:port): the browser's own
//     User-Agent, the reply's status and the page's text.
//   node pages.mjs languages CHROMIUM PROXY CONSOLE OUT_DIR URL...
//     every language the console's selector offers, in its order: chosen in
//     the selector of the commands page and submitted, then the main page,
//     the commands page and each URL (through PROXY; the console, on a
//     loopback address, is reached directly) loaded. Each page's HTML goes
//     to OUT_DIR/<language>-<n>.html (n counts from 0 in that order).
//
// Prints one JSON object; exits 1 with a line on stderr when a step fails.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

function fail(why) {
  console.error("pages.mjs: " + why);
  process.exit(1);
}

async function withBrowser(chromium, proxy, use) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pages-chromium-"));
  const args = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    `--proxy-server=http://${proxy}`,
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: profile, args });
  try {
    return await use(browser);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function proxied(chromium, proxy, url) {
  return withBrowser(chromium, proxy, async (browser) => {
    const page = await browser.newPage();
    const userAgent = await browser.userAgent();
    const response = await page.goto(url, { waitUntil: "load", timeout: 60000 });
    return { userAgent, status: response ? response.status() : 0, text: await page.evaluate(() => document.body.innerText) };
  });
}

// One page: its status, the root element's lang and dir, and its HTML saved.
async function load(page, url, file) {
  const response = await page.goto(url, { waitUntil: "load", timeout: 60000 });
  fs.writeFileSync(file, await page.content());
  return {
    url,
    status: response ? response.status() : 0,
    lang: await page.evaluate(() => document.documentElement.getAttribute("lang")),
    dir: await page.evaluate(() => document.documentElement.getAttribute("dir")),
  };
}

async function languages(chromium, proxy, consoleUrl, outDir, urls) {
  return withBrowser(chromium, proxy, async (browser) => {
    const page = await browser.newPage();
    const commands = consoleUrl + "?page=commands";
    await page.goto(commands, { waitUntil: "load" });
    const keys = await page.$$eval("#lang option", (options) => options.map((o) => o.value));
    if (keys.length === 0) fail("the commands page offers no language");
    const seen = [];
    for (const key of keys) {
      await page.goto(commands, { waitUntil: "load" });
      await page.select("#lang", key);
      const submit = await page.$("form:has(#lang) [type=submit]");
      if (!submit) fail("no submit button beside the language selector");
      await Promise.all([page.waitForNavigation({ timeout: 30000 }), submit.click()]);
      const pages = [];
      for (const [n, url] of [consoleUrl, commands, ...urls].entries())
        pages.push(await load(page, url, path.join(outDir, `${key}-${n}.html`)));
      seen.push({ key, pages });
    }
    return { languages: seen };
  });
}

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  let seen;
  if (mode === "proxied" && rest.length === 3) seen = await proxied(...rest);
  else if (mode === "languages" && rest.length >= 4) seen = await languages(rest[0], rest[1], rest[2], rest[3], rest.slice(4));
  else fail("usage: pages.mjs proxied CHROMIUM PROXY URL | languages CHROMIUM PROXY CONSOLE OUT_DIR URL...");
  console.log(JSON.stringify(seen));
}

const timer = setTimeout(() => fail("not done within 280 s"), 280000);
main().then(
  () => clearTimeout(timer),
  (e) => fail(e.stack || String(e)),
);
