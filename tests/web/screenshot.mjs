// Takes the README's picture of the page with headless Chromium:
//   node tests/web/screenshot.mjs build-web docs/web-page.png
import path from 'node:path';

import puppeteer from 'puppeteer-core';

import {serve} from './static_server.mjs';

const [buildWeb, out] = process.argv.slice(2);
const server = await serve(path.resolve(buildWeb));
const browser = await puppeteer.launch({executablePath: '/usr/bin/chromium', headless: true,
                                        args: ['--no-sandbox', '--disable-gpu']});
try {
  const page = await browser.newPage();
  await page.setViewport({width: 520, height: 190});
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForFunction(() => window.meadowlights && window.meadowlights.ready);
  await page.screenshot({path: out});
} finally {
  await browser.close();
  server.close();
}
