// The dashboard in Chromium on the host, served by cindra on an emulated
// board, watched while test_clock.py steps the board's clock. Prints
// "ready" once the page is live with points on its lines, then one JSON line
// every 250 ms with what the page shows (status, the CPU line's points), and
// obeys lines on standard input: "shot PATH" takes a screenshot and prints
// "shot", "quit" ends.

import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

import { closePages, launchBrowser, openPage, waitForDashboard } from "../browser/harness.mjs";

const port = Number(process.env.CINDRA_VM_PORT);

const browser = await launchBrowser();
const page = await openPage(browser, { port });
await page.goto(`http://127.0.0.1:${port}/`);
await waitForDashboard(page, (s) => s.state === "live", { timeoutMs: 60000, what: "the live state" });
await page.waitForFunction(() => Number(document.getElementById("cpu-spark").dataset.points) >= 2,
  null, { timeout: 60000 });
console.log("ready");

let running = true;
const commands = [];
createInterface({ input: process.stdin }).on("line", (line) => commands.push(line));

while (running) {
  for (const command of commands.splice(0)) {
    if (command === "quit") running = false;
    if (command.startsWith("shot ")) {
      await page.screenshot({ path: command.slice(5), fullPage: true });
      console.log("shot");
    }
  }
  const seen = await page.evaluate(() => {
    const line = document.querySelector("#cpu-spark polyline");
    return {
      state: document.getElementById("stream-state").dataset.state,
      count: Number(document.getElementById("cpu-spark").dataset.points),
      points: line.getAttribute("points") || "",
      rx: document.getElementById("rx-text").textContent,
    };
  });
  console.log(JSON.stringify({ at: Date.now(), ...seen, problems: page.problems.length }));
  await sleep(250);
}
await closePages();
await browser.close();
