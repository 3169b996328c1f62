// The dashboard in Chromium on the host, served by cindra in the systemd
// guest, watched while test_systemd.py restarts the service under it. Picks
// $CINDRA_VM_PICK in the selector, prints "ready" once the page shows that
// interface's stations, then one JSON line every 250 ms with what the page
// shows (status, the selector's value, the station addresses, the URL of
// its newest stream) until a "quit" line comes on standard input.

import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

import { closePages, launchBrowser, openPage, readDashboard, waitForDashboard } from "../browser/harness.mjs";

const port = Number(process.env.CINDRA_VM_PORT);
const pick = process.env.CINDRA_VM_PICK;
const want = process.env.CINDRA_VM_STATION;

const browser = await launchBrowser();
const page = await openPage(browser, { port });
const streams = [];
page.on("websocket", (ws) => streams.push(ws.url()));
await page.goto(`http://127.0.0.1:${port}/`);
await waitForDashboard(page, (s) => s.state === "live", { timeoutMs: 60000, what: "the live state" });
await page.waitForSelector(`#interface-select option[value='${pick}']`, { state: "attached" });
await page.selectOption("#interface-select", pick);
const addresses = (shown) => shown.stations.map((s) => s.text.split(" ")[0]);
await waitForDashboard(page, (s) => s.state === "live" && addresses(s).includes(want),
  { timeoutMs: 60000, what: `${pick}'s station` });
console.log("ready");

let running = true;
createInterface({ input: process.stdin }).on("line", (line) => {
  if (line === "quit") running = false;
});
while (running) {
  const seen = await readDashboard(page);
  const selected = await page.inputValue("#interface-select");
  console.log(JSON.stringify({
    at: Date.now(), state: seen.state, selected, stations: addresses(seen),
    stream: streams.at(-1) ?? "", problems: page.problems.length,
  }));
  await sleep(250);
}
await closePages();
await browser.close();
