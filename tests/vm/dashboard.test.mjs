// The dashboard in Chromium on the host, served by cindra on an emulated
// board through the forwarded port: picking wlan0 lists the stations that
// the board's real iw reports. Started by test_board.py, which passes the
// port, the stations' addresses and where to keep the screenshot.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";
import { after, before, test } from "node:test";

import { closePages, launchBrowser, openPage, waitForDashboard } from "../browser/harness.mjs";

const port = Number(process.env.CINDRA_VM_PORT);
const stations = JSON.parse(process.env.CINDRA_VM_STATIONS);
const screenshot = process.env.CINDRA_VM_SCREENSHOT;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closePages();
  await browser?.close();
});

test("the board's stations on the dashboard", { timeout: 90000 }, async () => {
  const page = await openPage(browser, { port });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector("#interface-select option[value='wlan0']", { state: "attached" });
  await page.selectOption("#interface-select", "wlan0");
  // The monitor's next pass on wlan0 comes within its 4-second pause and
  // one run of iw, which is slow on an emulated board.
  const shown = await waitForDashboard(page, (s) => s.stations.length === stations.length &&
    s.stations.every((station) => station.elements.length === 2), {
    timeoutMs: 40000, what: `${stations.length} station lines`,
  });
  const lines = shown.stations.map((s) => s.text).sort();
  assert.equal(lines.length, 2);
  // Under each signal its rates and how long it has been connected.
  for (const [index, address] of [...stations].sort().entries()) {
    assert.match(lines[index], new RegExp(`^${address} \u2014 -\\d+ dBmtx [\\d.]+( / rx [\\d.]+)? Mbit/s \u00b7 (\\d+ s|\\d+ min|\\d+ h \\d+ min)$`));
  }
  assert.deepEqual(page.problems, []);
  mkdirSync(dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
  // And on a phone.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator("#clients-card").screenshot({ path: screenshot.replace(/\.png$/, "-390.png") });
});
