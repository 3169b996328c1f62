// The five-minute lines under the dashboard's bars, in each engine against
// the real cindra executable.
//
// Run through tests/browser/run, like dashboard.test.mjs. Most tests stand in
// for the server's end of the stream, so that they can send hundreds of
// samples at once and choose every value (through the front, front.mjs); the
// page itself, /devices and the selection still come from the real server.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { ENGINES, launchEngine } from "./engines.mjs";
import {
  ORIGIN, SCREENSHOTS,
  betweenSamples, readRepoFile, serverHistory, stopServers, waitForDashboard, waitForHistory, whileDown, withServer,
} from "./harness.mjs";

const PAGE_SOURCE = readRepoFile("src/web/dashboard.html");
const STYLESHEET = readRepoFile("node_modules/bootstrap/dist/css/bootstrap.min.css");
const STYLESHEET_URL = /<link rel="stylesheet" href="([^"]+)" integrity=/.exec(PAGE_SOURCE.toString())[1];

const GAUGES = ["cpu", "ram", "disk", "rx", "tx"];
const HISTORY = 300;
const TIMEOUT = { timeout: 120000 };

// The end colours of the bar's gradients, as the browser reports them.
const GREEN = "rgb(34, 204, 34)";
const AMBER = "rgb(255, 170, 0)";
const RED = "rgb(255, 85, 85)";
const colourFor = (value) => (value > 85 ? RED : value > 60 ? AMBER : GREEN);


// A sample as the server sends it; rxKB and txKB are in KB/s.
function sample({ cpu = 0, ram = 0, disk = 0, rxKB = 0, txKB = 0, temps = {}, stations = {} } = {}) {
  return JSON.stringify({
    cpu_percent: cpu, ram_percent: ram, disk_percent: disk, net_rx_rate: rxKB * 1024, net_tx_rate: txKB * 1024,
    temps, wifi_clients: stations,
  }) + "\n";
}

// The value each gauge shows of a sample, and the maximum its bar is scaled to.
function gaugeValues(s) {
  return {
    cpu: [s.cpu_percent, 100], ram: [s.ram_percent, 100], disk: [s.disk_percent, 100],
    rx: [s.net_rx_rate / 1024, 512], tx: [s.net_tx_rate / 1024, 512],
  };
}

// Changes the memory in use between the server's samples, every second,
// until stopped: each sample then has a RAM figure of its own.
function moveMemory(machine) {
  let running = true;
  const done = (async () => {
    for (let i = 0; running; i++) {
      await betweenSamples();
      if (running) machine.setMemory(1000000, 300000 + (i % 50) * 10000);
      await sleep(100);
    }
  })();
  return { stop: async () => { running = false; await done; } };
}

// Where a value's point lies from the top of a line 100 high: scaled like the
// bar's fill, capped at 100 %.
const heightOf = (value, max) => 100 - Math.max(Math.min(value / max * 100, 100), 0);

// What the page shows of its lines.
async function readSparks(page) {
  return page.evaluate((names) => Object.fromEntries(names.map((name) => {
    const svg = document.getElementById(name + "-spark");
    const lines = svg.querySelectorAll("polyline");
    const line = lines[0];
    const attribute = line.getAttribute("points") || "";
    const bar = document.getElementById(name + "-bar");
    const stops = getComputedStyle(bar).backgroundImage.match(/rgb\([^)]*\)/g) || [];
    return [name, {
      dataPoints: svg.dataset.points,
      lines: lines.length,
      namespace: line.namespaceURI,
      // The browser's own reading of the attribute.
      points: [...line.points].map((p) => [p.x, p.y]),
      attributeCount: attribute.trim() === "" ? 0 : attribute.trim().split(/\s+/).length,
      stroke: getComputedStyle(line).stroke,
      barEnd: stops[stops.length - 1] ?? null,
      text: document.getElementById(name + "-text").textContent,
    }];
  })), GAUGES);
}

async function waitForPoints(page, count, what = `${count} points`) {
  await page.waitFor(({ names, count }) => names.every(
    (name) => document.getElementById(name + "-spark").dataset.points === String(count)), { names: GAUGES, count },
  { what });
  return readSparks(page);
}

// The points a line must hold for `samples`, oldest first: one step across
// per sample, the newest at the right edge.
function assertLine(spark, name, values, label) {
  assert.equal(spark.dataPoints, String(values.length), `${label} ${name}: data-points`);
  assert.equal(spark.attributeCount, values.length, `${label} ${name}: points in the attribute`);
  assert.equal(spark.points.length, values.length, `${label} ${name}: points read by the browser`);
  const start = HISTORY - values.length;
  for (const [i, [value, max]] of values.entries()) {
    const [x, y] = spark.points[i];
    assert.equal(x, start + i, `${label} ${name}: x of point ${i}`);
    assert.ok(Math.abs(y - heightOf(value, max)) < 0.006,
      `${label} ${name}: point ${i} at ${y}, want ${heightOf(value, max)} for ${value} of ${max}`);
  }
}

// Opens the page on a stand-in stream and returns the page's first socket.
async function openStandIn(browser, front, options) {
  const page = await browser.open(options);
  const stream = front.standInStream();
  const n = front.sockets.length + 1;
  await page.goto(front.origin + "/");
  const socket = await stream.socket(n);
  await waitForDashboard(page, (s) => s.state === "live", { what: "the live state" });
  return { page, stream, socket };
}

for (const engine of ENGINES) describe(`sparklines in ${engine}`, () => {
  let browser;
  before(async () => { browser = await launchEngine(engine); });
  after(async () => {
    await stopServers();
    await browser?.close();
  });

  test("under each bar an empty line, before the first sample", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const page = await browser.open();
      // Hold the stream and the history back, so that the state before the
      // first sample stays.
      front.standInStream();
      await page.goto(front.origin + "/");
      const layout = await page.evaluate((names) => names.map((name) => {
        const svg = document.getElementById(name + "-spark");
        const gauge = document.getElementById(name + "-bar").parentElement.parentElement;
        return {
          name,
          tag: svg.tagName,
          namespace: svg.namespaceURI,
          inGauge: svg.parentElement === gauge,
          afterTrack: svg.previousElementSibling === document.getElementById(name + "-bar").parentElement,
          last: gauge.lastElementChild === svg,
          points: svg.dataset.points,
        };
      }), GAUGES);
      for (const item of layout) {
        assert.deepEqual(item, {
          name: item.name, tag: "svg", namespace: "http://www.w3.org/2000/svg",
          inGauge: true, afterTrack: true, last: true, points: "0",
        });
      }
      const sparks = await readSparks(page);
      for (const name of GAUGES) {
        assert.equal(sparks[name].lines, 1, `${name}: one line`);
        assert.equal(sparks[name].namespace, "http://www.w3.org/2000/svg");
        assert.deepEqual(sparks[name].points, [], `${name}: no points yet`);
      }
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("after N samples from the server each line holds N points, scaled like its bar", TIMEOUT, async () => {
    await withServer(async ({ machine, front }) => {
      const page = await browser.open();
      // Only the stream's samples: the history has its own tests.
      front.history();
      const received = () => (front.sockets[0]?.frames || []).flatMap((frame) => {
        try {
          return [JSON.parse(frame)];
        } catch {
          return [];
        }
      });
      const sampleWith = async (cpu, what) => {
        for (let i = 0; i < 300 && !received().some((s) => Math.abs(s.cpu_percent - cpu) < 1e-9); i++) await sleep(20);
        assert.ok(received().some((s) => Math.abs(s.cpu_percent - cpu) < 1e-9), what);
      };
      await page.goto(front.origin + "/");
      // Busy CPU and fuller memory in one sample, lighter again in a later
      // one: the lines must follow whatever arrives.
      await waitForPoints(page, 1, "the first sample");
      await betweenSamples();
      machine.advanceCPU(900, 100);
      machine.setMemory(1000000, 700000);
      machine.advanceNet(400 * 1024, 20 * 1024);
      await sampleWith(90, "a sample with the busy CPU");
      await betweenSamples();
      machine.advanceCPU(300, 700);
      machine.setMemory(1000000, 450000);
      await sampleWith(30, "a sample with the lighter CPU");
      const N = received().length;
      const sparks = await waitForPoints(page, N, `${N} samples`);
      const samples = received().slice(0, N);
      assert.equal(samples.length, N);
      for (const name of GAUGES) {
        assertLine(sparks[name], name, samples.map((s) => gaugeValues(s)[name]), "server");
        const [value] = gaugeValues(samples[N - 1])[name];
        assert.equal(sparks[name].stroke, colourFor(value), `${name}: colour of ${value}`);
        assert.equal(sparks[name].stroke, sparks[name].barEnd, `${name}: the colour of the bar's end`);
      }
      // The files changed as meant: the line went up to 90 % and down again.
      const busy = samples.findIndex((r) => Math.abs(r.cpu_percent - 90) < 1e-9);
      const light = samples.findIndex((r) => Math.abs(r.cpu_percent - 30) < 1e-9);
      assert.ok(busy > 0 && light > busy, samples.map((r) => r.cpu_percent).join(" "));
      assert.equal(samples[busy].ram_percent, 70);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("the line takes the newest value's colour, by the bar's thresholds", TIMEOUT, async () => {
    // Each step: the values sent and the colour every line must then have.
    // The network values are in KB/s: their colour follows the value, not
    // the fill (86 KB/s is red at under a fifth of the bar).
    const steps = [
      [{ cpu: 60, ram: 0, disk: 12.5, rxKB: 60, txKB: 0 }, [GREEN, GREEN, GREEN, GREEN, GREEN]],
      [{ cpu: 60.1, ram: 85, disk: 61, rxKB: 85, txKB: 86 }, [AMBER, AMBER, AMBER, AMBER, RED]],
      [{ cpu: 85.1, ram: 100, disk: 85, rxKB: 600, txKB: 85.5 }, [RED, RED, AMBER, RED, RED]],
      [{ cpu: 3, ram: 60, disk: 85.01, rxKB: 0.25, txKB: 61 }, [GREEN, GREEN, RED, GREEN, AMBER]],
    ];
    await withServer(async ({ front }) => {
      const { page, socket } = await openStandIn(browser, front);
      const sent = [];
      for (const [index, [values, colours]] of steps.entries()) {
        socket.send(sample(values));
        sent.push(values);
        const sparks = await waitForPoints(page, index + 1, `step ${index}`);
        for (const [g, name] of GAUGES.entries()) {
          assert.equal(sparks[name].stroke, colours[g], `step ${index} ${name}`);
          assert.equal(sparks[name].stroke, sparks[name].barEnd, `step ${index} ${name}: the bar's end colour`);
        }
        assertLine(sparks.rx, "rx", sent.map((v) => [v.rxKB, 512]), `step ${index}`);
        assertLine(sparks.cpu, "cpu", sent.map((v) => [v.cpu, 100]), `step ${index}`);
      }
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a line keeps the last 300 samples and drops the oldest", TIMEOUT, async () => {
    // Sample i: CPU i/4 %, RAM falling, disk steady, RX rising past the
    // bar's maximum (4 KB/s a step, capped at 512) and TX at 0.
    const values = (i) => ({ cpu: i / 4, ram: 100 - i / 4, disk: 50, rxKB: i * 4, txKB: 0 });
    const expected = (from, to) => {
      const all = [];
      for (let i = from; i < to; i++) all.push(values(i));
      return {
        cpu: all.map((v) => [v.cpu, 100]), ram: all.map((v) => [v.ram, 100]), disk: all.map((v) => [v.disk, 100]),
        rx: all.map((v) => [v.rxKB, 512]), tx: all.map((v) => [v.txKB, 512]),
      };
    };
    await withServer(async ({ front }) => {
      const { page, socket } = await openStandIn(browser, front);
      for (let i = 0; i < HISTORY - 1; i++) socket.send(sample(values(i)));
      let sparks = await waitForPoints(page, HISTORY - 1);
      let want = expected(0, HISTORY - 1);
      for (const name of GAUGES) assertLine(sparks[name], name, want[name], "299 samples");
      assert.equal(sparks.cpu.points[0][0], 1, "the oldest of 299 one step in from the left");

      socket.send(sample(values(HISTORY - 1)));
      sparks = await waitForPoints(page, HISTORY);
      want = expected(0, HISTORY);
      for (const name of GAUGES) assertLine(sparks[name], name, want[name], "300 samples");

      for (let i = HISTORY; i < HISTORY + 12; i++) socket.send(sample(values(i)));
      await page.waitFor(() => document.getElementById("cpu-text").textContent === "77.8%");
      sparks = await readSparks(page);
      want = expected(12, HISTORY + 12);
      for (const name of GAUGES) assertLine(sparks[name], name, want[name], "312 samples");
      // The oldest left is sample 12; the RX line lies along the top from
      // sample 128 on, where 512 KB/s fills the bar.
      assert.deepEqual(sparks.cpu.points[0], [0, 97]);
      assert.deepEqual(sparks.rx.points.slice(-1), [[299, 0]]);
      assert.equal(sparks.rx.points.filter(([, y]) => y === 0).length, HISTORY + 12 - 128);
      assert.equal(sparks.cpu.text, "77.8%", "the bar shows the newest sample");
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a sample taken after the clock was set back starts the lines afresh", TIMEOUT, async () => {
    const stamped = (ts, cpu) => JSON.stringify({ ts, cpu_percent: cpu }) + "\n";
    await withServer(async ({ front }) => {
      const { page, stream, socket } = await openStandIn(browser, front);
      // Five samples, then the clock goes back an hour: the next sample's ts
      // is earlier than every one drawn.
      for (let i = 0; i < 5; i++) socket.send(stamped(1766070000 + i, 10 + i));
      await waitForPoints(page, 5);
      socket.send(stamped(1766066401, 60));
      let sparks = await waitForPoints(page, 1, "the line started afresh");
      assertLine(sparks.cpu, "cpu", [[60, 100]], "after the step back");
      socket.send(stamped(1766066402, 70));
      sparks = await waitForPoints(page, 2, "the line moving on");
      assertLine(sparks.cpu, "cpu", [[60, 100], [70, 100]], "after the step back");
      // A forward step is a gap in ts: the line goes on.
      socket.send(stamped(1766080000, 80));
      sparks = await waitForPoints(page, 3, "the line after a forward step");
      assertLine(sparks.cpu, "cpu", [[60, 100], [70, 100], [80, 100]], "after the step forward");

      // Away while the clock went back a few hours: the service's history
      // after the reconnect ends long before the newest drawn, which the
      // service has dropped, so the lines are that history alone, without
      // the older points drawn before the first step.
      front.history([
        { ts: 1766070000, cpu_percent: 20 }, { ts: 1766070001, cpu_percent: 30 },
      ]);
      socket.close();
      await waitForDashboard(page, (s) => s.state === "reconnecting…", { what: "the reconnecting state", timeoutMs: 3000 });
      await stream.socket(2);
      await waitForDashboard(page, (s) => s.state === "live", { what: "live again" });
      sparks = await waitForPoints(page, 2, "the history after the step back");
      assertLine(sparks.cpu, "cpu", [[20, 100], [30, 100]], "the history after the step back");
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a message that is not a sample adds no point", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const { page, socket } = await openStandIn(browser, front);
      socket.send(sample({ cpu: 20, ram: 30, disk: 40, rxKB: 1, txKB: 2 }));
      const before = await waitForPoints(page, 1);
      for (const message of ["", "{not json", "null", "5", "\"text\""]) socket.send(message);
      await sleep(300);
      assert.deepEqual(await readSparks(page), before);
      // A sample without some values counts them as 0, like the bars do.
      socket.send(JSON.stringify({ cpu_percent: 70 }));
      const sparks = await waitForPoints(page, 2);
      assertLine(sparks.cpu, "cpu", [[20, 100], [70, 100]], "partial sample");
      assertLine(sparks.tx, "tx", [[2, 512], [0, 512]], "partial sample");
      assert.equal(sparks.cpu.stroke, AMBER);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a reconnect keeps the lines; a reload keeps nothing the service did not send", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const { page, stream, socket } = await openStandIn(browser, front);
      const sent = [10, 20, 90];
      for (const cpu of sent) socket.send(sample({ cpu }));
      await waitForPoints(page, 3);

      // Lost: nothing is dropped while the page waits and opens a new stream.
      socket.close();
      await waitForDashboard(page, (s) => s.state === "reconnecting…", { what: "the reconnecting state", timeoutMs: 3000 });
      assert.equal((await readSparks(page)).cpu.dataPoints, "3");
      const second = await stream.socket(2);
      await waitForDashboard(page, (s) => s.state === "live", { what: "live again" });
      for (const cpu of [40, 70]) {
        second.send(sample({ cpu }));
        sent.push(cpu);
      }
      let sparks = await waitForPoints(page, 5, "the history across the reconnect");
      assertLine(sparks.cpu, "cpu", sent.map((v) => [v, 100]), "after the reconnect");
      assert.equal(sparks.cpu.stroke, AMBER);

      // Reloaded: the lines are gone (this stand-in service keeps no
      // history), and nothing was kept in storage.
      await page.reload();
      const third = await stream.socket(3);
      sparks = await readSparks(page);
      for (const name of GAUGES) {
        assert.equal(sparks[name].dataPoints, "0", `${name} after the reload`);
        assert.deepEqual(sparks[name].points, []);
      }
      assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
      await waitForDashboard(page, (s) => s.state === "live", { what: "live after the reload" });
      third.send(sample({ cpu: 95 }));
      sparks = await waitForPoints(page, 1, "the first sample after the reload");
      assertLine(sparks.cpu, "cpu", [[95, 100]], "after the reload");
      assert.equal(sparks.cpu.stroke, RED);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a page opened after the server ran a while shows its history at once", TIMEOUT, async () => {
    await withServer(async ({ machine, front }) => {
      // Memory use that moves every second, so that each kept sample differs.
      const moving = moveMemory(machine);
      try {
        await waitForHistory(5);
        const page = await browser.open();
        // The stream held back: whatever the lines show came from /history,
        // which the front passes on to the server.
        front.standInStream();
        front.routes = [];
        await page.goto(front.origin + "/");
        // The page asks for the history of the interface it shows.
        const deadline = performance.now() + 10000;
        let answered;
        while (!(answered = front.responses.find((r) => r.path === "/history?dev=eth0"))) {
          if (performance.now() > deadline) throw new Error(`no /history?dev=eth0 among ${front.responses.map((r) => r.path)}`);
          await sleep(20);
        }
        const history = JSON.parse(answered.body);
        assert.ok(history.length >= 5, `${history.length} samples kept`);
        const sparks = await waitForPoints(page, history.length, "the history");
        for (const name of GAUGES) {
          assertLine(sparks[name], name, history.map((s) => gaugeValues(s)[name]), "history");
        }
        assert.ok(new Set(history.map((s) => s.ram_percent)).size > 1, "the samples differ");
        // The bars wait for the stream.
        assert.equal(sparks.cpu.text, "0%");
        assert.deepEqual(await page.errors(), []);
      } finally {
        await moving.stop();
      }
    });
  });

  test("a reconnect fills the gap from /history, without duplicates", TIMEOUT, async () => {
    await withServer(async ({ machine, front }) => {
      const moving = moveMemory(machine);
      try {
        const page = await browser.open();
        // Every stream goes through to the server; the second one only
        // after three seconds, so that the page is away for a while.
        const routes = front.sockets;
        front.delay(2, 3000);
        await page.goto(front.origin + "/");
        await waitForDashboard(page, (s) => s.state === "live", { what: "the live state" });
        await page.waitFor(() => Number(document.getElementById("cpu-spark").dataset.points) >= 3);
        const lost = await serverHistory();
        routes[0].drop();
        await waitForDashboard(page, (s) => s.state === "reconnecting…", { what: "the reconnecting state", timeoutMs: 3000 });
        await waitForDashboard(page, (s) => s.state === "live", { what: "live again", timeoutMs: 10000 });
        assert.equal(routes.length, 2);

        // The page's lines are then the server's history, sample for
        // sample: compared while no sample is published in between.
        let last = "";
        for (let attempt = 0; attempt < 50; attempt++) {
          const history = await serverHistory();
          const sparks = await readSparks(page);
          const again = await serverHistory();
          if (history.length === again.length) {
            const want = history.map((s) => gaugeValues(s).ram);
            last = `${sparks.ram.points.length} points, ${want.length} kept`;
            if (sparks.ram.points.length === want.length) {
              assert.ok(history.length >= lost.length + 3, `the gap: ${lost.length} then ${history.length} kept`);
              for (const name of GAUGES) {
                assertLine(sparks[name], name, history.map((s) => gaugeValues(s)[name]), "after the reconnect");
              }
              assert.deepEqual(await page.errors(whileDown(front)), []);
              return;
            }
          }
          await sleep(100);
        }
        assert.fail(`the page never matched the server's history: ${last}`);
      } finally {
        await moving.stop();
      }
    });
  });

  test("a switch to an interface with no history yet starts its lines empty; the machine's go on", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const { page, stream, socket } = await openStandIn(browser, front);
      const sent = [10, 20, 30, 40];
      for (const cpu of sent) socket.send(sample({ cpu, rxKB: 100, txKB: 50 }));
      await waitForPoints(page, 4);
      const n = front.sockets.length + 1;
      await page.select("#interface-select", "lan1");
      const second = await stream.socket(n);
      await page.waitFor(() => ["rx", "tx"].every((name) => document.getElementById(name + "-spark").dataset.points === "0"),
        undefined, { what: "the interface's lines emptied" });
      let sparks = await readSparks(page);
      assert.deepEqual(sparks.rx.points, [], "no RX point of the interface left behind");
      assert.deepEqual(sparks.tx.points, [], "no TX point of the interface left behind");
      assertLine(sparks.cpu, "cpu", sent.map((v) => [v, 100]), "after the switch");
      await waitForDashboard(page, (s) => s.state === "live", { what: "the new stream live" });
      second.send(sample({ cpu: 50, rxKB: 300, txKB: 150 }));
      sent.push(50);
      await page.waitFor(() => document.getElementById("rx-spark").dataset.points === "1", undefined,
        { what: "the new interface's first point" });
      sparks = await readSparks(page);
      assertLine(sparks.rx, "rx", [[300, 512]], "the new interface's first sample");
      assertLine(sparks.tx, "tx", [[150, 512]], "the new interface's first sample");
      assertLine(sparks.cpu, "cpu", sent.map((v) => [v, 100]), "the machine's line goes on");
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a switch draws the new interface's last minutes at once, and never mixes two interfaces", TIMEOUT, async () => {
    await withServer(async ({ machine, front }) => {
      // eth0 takes 10 KB in and 5 KB out a second, lan1 200 KB and 100 KB:
      // on the lines a point of eth0's lies between 90 and 100 (the bottom),
      // none of lan1's does.
      const eth0Like = (y) => y > 90 && y < 100;
      let running = true;
      const moving = (async () => {
        while (running) {
          await betweenSamples();
          if (!running) break;
          machine.advanceNet(10 * 1024, 5 * 1024, "eth0");
          machine.advanceNet(200 * 1024, 100 * 1024, "lan1");
          await sleep(100);
        }
      })();
      const lan1History = async () => (await fetch(ORIGIN + "/history?dev=lan1")).json();
      try {
        // Seconds in which no stream named lan1.
        await waitForHistory(8);
        const page = await browser.open();
        await page.goto(front.origin + "/");
        await waitForDashboard(page, (s) => s.state === "live", { what: "the live state" });
        await page.waitFor(() => Number(document.getElementById("rx-spark").dataset.points) >= 8, undefined,
          { what: "eth0's history" });
        const before = await readSparks(page);
        assert.ok(before.rx.points.some(([, y]) => eth0Like(y)), "eth0's line shows eth0's traffic");
        // Every state the interface's lines take from the switch on.
        await page.evaluate(() => {
          const line = (name) => [...document.querySelector(`#${name}-spark polyline`).points].map((p) => p.y);
          const select = document.getElementById("interface-select");
          window.drawnAfterSwitch = [];
          new MutationObserver(() => {
            if (select.value === "lan1") window.drawnAfterSwitch.push({ rx: line("rx"), tx: line("tx") });
          }).observe(document.querySelector("#tx-spark polyline"), { attributes: true });
        });
        await page.select("#interface-select", "lan1");
        // The lines then match lan1's history, compared while no sample is
        // published in between. A browser on busy cores may not have drawn
        // the newest sample or two yet: its lines are then the history up
        // to the sample it has.
        let last = "";
        let matched = false;
        for (let attempt = 0; attempt < 50 && !matched; attempt++) {
          const history = await lan1History();
          const sparks = await readSparks(page);
          const again = await lan1History();
          const drawnPoints = sparks.rx.points.length;
          last = `${drawnPoints} points, ${history.length} kept`;
          if (history.length === again.length && drawnPoints <= history.length &&
              history.length - drawnPoints <= 2 && drawnPoints >= 8) {
            const shown = history.slice(0, drawnPoints);
            for (const name of ["rx", "tx"]) {
              assertLine(sparks[name], name, shown.map((s) => gaugeValues(s)[name]), "lan1's history");
            }
            // The machine's lines kept theirs.
            assert.ok(Number(sparks.cpu.dataPoints) >= Number(before.cpu.dataPoints), "the CPU line keeps its points");
            matched = true;
          } else {
            await sleep(100);
          }
        }
        assert.ok(matched, `the page never matched lan1's history: ${last}`);
        const drawn = await page.evaluate(() => window.drawnAfterSwitch);
        // At once: the first line drawn after the emptied one is the history
        // of minutes, not a sample or two.
        const first = drawn.find((state) => state.rx.length > 0);
        assert.ok(first && first.rx.length >= 8, `the first RX line after the switch: ${first?.rx.length} points`);
        for (const [i, state] of drawn.entries()) {
          for (const name of ["rx", "tx"]) {
            assert.ok(!state[name].some(eth0Like), `state ${i} after the switch: ${name} holds an eth0 point: ${state[name].join(" ")}`);
          }
        }
        assert.ok(drawn.at(-1).rx.filter((y) => y < 70).length >= 6, "lan1's traffic is on the line");
        assert.deepEqual(await page.errors(), []);
      } finally {
        running = false;
        await moving;
      }
    });
  });

  test("the layout: lines as wide as their bars, on a wide screen and a phone", TIMEOUT, async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    // Five minutes of made-up load ending in red, amber and green lines.
    const history = [];
    for (let i = 0; i < HISTORY; i++) {
      const t = i / HISTORY;
      history.push({
        cpu: 45 + 40 * Math.sin(i / 11) * Math.sin(i / 37) + 10 * t,
        ram: 55 + 12 * t + 3 * Math.sin(i / 5),
        disk: 41 + 2 * t,
        rxKB: 300 * Math.abs(Math.sin(i / 23)) ** 3 + 20 * Math.abs(Math.sin(i * 1.7)),
        txKB: 40 + 30 * Math.sin(i / 9),
      });
    }
    history[HISTORY - 1] = { cpu: 91.5, ram: 67.2, disk: 43, rxKB: 300, txKB: 42 };
    const extras = {
      temps: { acpitz: 48, coretemp_core_0: 71.5 },
      stations: { "aa:bb:cc:00:00:02": -42, "11:22:33:44:55:01": -67 },
    };
    const boxes = (names) => names.map((name) => {
      const box = (e) => {
        const r = e.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom, right: r.right };
      };
      const svg = document.getElementById(name + "-spark");
      const next = svg.parentElement.nextElementSibling;
      return {
        name,
        spark: box(svg),
        track: box(document.getElementById(name + "-bar").parentElement),
        nextTop: next ? box(next).y : box(document.getElementById("temps-list")).y,
      };
    });

    for (const [width, height] of [[1280, 800], [390, 844]]) {
      await withServer(async ({ front }) => {
        const looks = {};
        for (const sheet of width > 768 ? ["offline", "genuine"] : ["offline"]) {
          if (sheet === "genuine") front.serveStylesheet(STYLESHEET_URL, STYLESHEET);
          else front.stylesheet = null;
          const { page, socket } = await openStandIn(browser, front, { viewport: { width, height } });
          for (const values of history) socket.send(sample({ ...values, ...extras }));
          const sparks = await waitForPoints(page, HISTORY);
          assert.deepEqual(GAUGES.map((name) => sparks[name].stroke), [RED, AMBER, GREEN, RED, GREEN]);
          for (const name of GAUGES) assert.equal(sparks[name].stroke, sparks[name].barEnd, name);
          await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
          const laid = await page.evaluate(boxes, GAUGES);
          for (const { name, spark, track, nextTop } of laid) {
            assert.equal(spark.x, track.x, `${width}px ${name}: the line starts where its bar does`);
            assert.equal(spark.width, track.width, `${width}px ${name}: the line as wide as its bar`);
            assert.equal(spark.height, 28, `${width}px ${name}: the line's height`);
            assert.ok(spark.y >= track.bottom, `${width}px ${name}: the line under its bar`);
            assert.ok(nextTop >= spark.bottom, `${width}px ${name}: what follows comes after the line`);
          }
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `no sideways scrolling at ${width}px (${overflow}px too wide)`);
          looks[sheet] = laid;
          if (sheet === "offline") {
            await page.screenshot(join(SCREENSHOTS, `${engine}-sparklines-${width}x${height}.png`));
            await page.screenshot(join(SCREENSHOTS, `${engine}-sparklines-${width}x${height}-full.png`), { fullPage: true });
          }
          assert.deepEqual(await page.errors(), []);
          await page.close();
        }
        // The outside stylesheet moves no line.
        if (looks.genuine) {
          for (const [i, offline] of looks.offline.entries()) {
            for (const part of ["spark", "track"]) {
              for (const [key, value] of Object.entries(offline[part])) {
                const withSheet = looks.genuine[i][part][key];
                assert.ok(Math.abs(value - withSheet) <= 1, `${offline.name} ${part} ${key}: ${value} offline, ${withSheet} with the stylesheet`);
              }
            }
          }
        }
      });
    }
  });
});
