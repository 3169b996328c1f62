// Two dashboards in Chromium on the host, served by cindra on an emulated
// board: page A picks wlan0 (the access point) and lists the two stations
// associated with it; page B, opened after it, picks wlan1 (a station of
// that access point) and lists the access point itself. Each keeps its own
// interface's stations and rates while the other loads and picks. Started
// by test_board.py with the port, the addresses and where the screenshots go.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { closePages, launchBrowser, openPage, readDashboard, waitForDashboard } from "../browser/harness.mjs";

const port = Number(process.env.CINDRA_VM_PORT);
const apStations = JSON.parse(process.env.CINDRA_VM_STATIONS).sort();
const accessPoint = process.env.CINDRA_VM_ACCESS_POINT;
const screenshots = process.env.CINDRA_VM_SCREENSHOTS;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closePages();
  await browser?.close();
});

const addresses = (shown) => shown.stations.map((s) => s.text.split(" ")[0]).sort();
const showsAP = (s) => s.state === "live" && JSON.stringify(addresses(s)) === JSON.stringify(apStations);
const showsStation = (s) => s.state === "live" && JSON.stringify(addresses(s)) === JSON.stringify([accessPoint]);

async function keeps(page, shows, what, seconds) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const seen = await readDashboard(page);
    assert.ok(shows(seen), `${what}: ${JSON.stringify(seen)}`);
    await sleep(200);
  }
}

test("two pages, two interfaces, each its own stations", { timeout: 150000 }, async () => {
  const origin = `http://127.0.0.1:${port}/`;
  const a = await openPage(browser, { port });
  await a.goto(origin);
  await a.waitForSelector("#interface-select option[value='wlan1']", { state: "attached" });
  await a.selectOption("#interface-select", "wlan0");
  await waitForDashboard(a, showsAP, { timeoutMs: 40000, what: "page A: wlan0's stations" });

  const b = await openPage(browser, { port });
  await b.goto(origin);
  await b.waitForSelector("#interface-select option[value='wlan1']", { state: "attached" });
  await keeps(a, showsAP, "page A after page B loaded", 5);
  await b.selectOption("#interface-select", "wlan1");
  await waitForDashboard(b, showsStation, { timeoutMs: 40000, what: "page B: wlan1's access point" });
  await keeps(a, showsAP, "page A after page B picked wlan1", 10);
  await keeps(b, showsStation, "page B while page A stays", 2);
  assert.equal(await a.textContent("#interface-name"), "wlan0");
  assert.equal(await b.textContent("#interface-name"), "wlan1");
  mkdirSync(screenshots, { recursive: true });
  await a.screenshot({ path: join(screenshots, "two-viewers-a-wlan0.png"), fullPage: true });
  await b.screenshot({ path: join(screenshots, "two-viewers-b-wlan1.png"), fullPage: true });
  const shown = { a: await readDashboard(a), b: await readDashboard(b) };
  console.log(JSON.stringify({
    a: { rx: shown.a.rx.text, tx: shown.a.tx.text, stations: shown.a.stations.map((s) => s.text) },
    b: { rx: shown.b.rx.text, tx: shown.b.tx.text, stations: shown.b.stations.map((s) => s.text) },
  }));
  assert.deepEqual([...a.problems, ...b.problems], []);
});
