// The dashboard in each engine (engines.mjs) against the real cindra
// executable, the page opened through the front (front.mjs).
//
// Run through tests/browser/run, which makes the network namespace these
// tests live in (interfaces eth0 and lan1, the server's port 6969 their own).
// Each test starts its own server on a private copy of tests/fixtures/host;
// the fake `iw`, answering from tests/browser/iw, adds wlan0 and the stations.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { ENGINES, launchEngine } from "./engines.mjs";
import { Front } from "./front.mjs";
import {
  AMBER, GREEN, Machine, ORIGIN, PORT, RED, SCREENSHOTS, Server, betweenSamples, waitForHistory,
  closePages, gradientFor, measureCardGaps, stopServers, oneDecimal, readDashboard, readRepoFile, waitForDashboard,
  discoveredDevices, showStep, waitForStreamOpen, whileDown, withServer,
} from "./harness.mjs";

const PAGE_SOURCE = readRepoFile("src/web/dashboard.html");
const STYLESHEET = readRepoFile("node_modules/bootstrap/dist/css/bootstrap.min.css");
// The stylesheet link, read from the page itself.
const STYLESHEET_URL = /<link rel="stylesheet" href="([^"]+)" integrity=/.exec(PAGE_SOURCE.toString())[1];

const DEVICES = ["eth0", "lan1", "wlan0"];
const TIMEOUT = { timeout: 120000 };

// Every sample the server sends on the page's first stream, parsed, in
// order of arrival.
function recordSamples(front) {
  const samples = () => (front.sockets[0]?.frames || []).flatMap((frame) => {
    try {
      return [JSON.parse(frame)];
    } catch {
      return [];
    }
  });
  // The first sample after the one `next` last returned that satisfies
  // `predicate`.
  let seen = 0;
  async function next(predicate, timeoutMs = 6000) {
    const deadline = performance.now() + timeoutMs;
    for (;;) {
      const all = samples();
      while (seen < all.length) {
        const sample = all[seen++];
        if (predicate(sample)) return sample;
      }
      if (performance.now() > deadline) throw new Error(`no matching sample among:\n${all.map((s) => JSON.stringify(s)).join("\n")}`);
      await sleep(20);
    }
  }
  return { socketOpened: front.socket(1), next };
}

function assertGauge(gauge, { text, fill, gradient }, name) {
  assert.equal(gauge.text, text, `${name} value text`);
  assert.equal(gauge.barText, text, `${name} bar text`);
  assert.ok(Math.abs(parseFloat(gauge.width) - fill) <= Math.max(1e-9, fill * 1e-5),
    `${name} bar width ${gauge.width}, want ${fill}%`);
  assert.ok(Math.abs(gauge.drawnFill - fill) < 0.01, `${name} bar drawn at ${gauge.drawnFill}%, want ${fill}%`);
  assert.equal(gauge.background, gradient, `${name} gradient`);
}

// Also measures how wide each bar is drawn, against its track, with the
// width transition run to its end.
async function readDrawn(page) {
  const shown = await readDashboard(page);
  const drawn = await page.evaluate(() => Object.fromEntries(["cpu", "ram", "disk", "rx", "tx"].map((name) => {
    const bar = document.getElementById(name + "-bar");
    // The new width's transition starts with the next style update: forced
    // here, so that WebKit on busy cores has it to finish too.
    void bar.getBoundingClientRect();
    for (const animation of bar.getAnimations()) animation.finish();
    return [name, bar.getBoundingClientRect().width / bar.parentElement.clientWidth * 100];
  })));
  for (const name of Object.keys(drawn)) shown[name].drawnFill = drawn[name];
  return shown;
}

for (const engine of ENGINES) describe(`dashboard in ${engine}`, () => {
  let browser;
  before(async () => { browser = await launchEngine(engine); });
  after(async () => {
    await stopServers();
    await browser?.close();
  });

  test("the page is served as written and starts empty", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const answer = await fetch(ORIGIN + "/");
      assert.equal(answer.status, 200);
      assert.equal(answer.headers.get("content-type"), "text/html; charset=utf-8");
      assert.deepEqual(Buffer.from(await answer.arrayBuffer()), PAGE_SOURCE);

      const page = await browser.open();
      // Hold the stream back, so that the state before the first sample stays.
      front.standInStream();
      await page.goto(front.origin + "/");
      const head = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]').content,
        title: document.title,
        links: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => ({
          href: l.href, integrity: l.integrity, crossOrigin: l.crossOrigin,
          beforeStyle: !!(l.compareDocumentPosition(document.querySelector("style")) & Node.DOCUMENT_POSITION_FOLLOWING),
        })),
        h1: document.querySelector("h1").textContent,
        headers: [...document.querySelectorAll(".card-header")].map((h) => h.textContent),
        label: [document.querySelector("label").textContent, document.querySelector("label").htmlFor],
        selectClass: document.getElementById("interface-select").className,
        cards: [...document.querySelectorAll("#dashboard > .card")].map((c) => c.id),
        gaugeLabels: [...document.querySelectorAll("#metrics-gauges > div")].map((g) => g.firstChild.textContent),
      }));
      assert.deepEqual(
        { lang: head.lang, charset: head.charset, viewport: head.viewport, title: head.title },
        { lang: "en", charset: "UTF-8", viewport: "width=device-width,initial-scale=1", title: "Cindra - Network & System Monitor" });
      assert.equal(head.links.length, 2);
      const [sheet, font] = head.links;
      assert.match(sheet.href, /\/bootstrap@5\.3\.2\/dist\/css\/bootstrap\.min\.css$/);
      const digest = "sha384-" + createHash("sha384").update(STYLESHEET).digest("base64");
      assert.equal(sheet.integrity, digest, "integrity hash of bootstrap 5.3.2's dist/css/bootstrap.min.css");
      assert.equal(sheet.crossOrigin, "anonymous");
      assert.match(font.href, /family=Orbitron:wght@400;700&display=swap$/);
      assert.ok(sheet.beforeStyle && font.beforeStyle, "the inline style comes after both links");
      assert.equal(head.h1, "Cindra 1.0 - Network & System Monitor");
      assert.deepEqual(head.headers, ["Select Network Interface", "System Metrics", "Connected WiFi Devices"]);
      assert.deepEqual(head.label, ["Interface:", "interface-select"]);
      assert.equal(head.selectClass, "form-select");
      assert.deepEqual(head.cards, ["metrics-card", "clients-card"]);
      assert.deepEqual(head.gaugeLabels, ["CPU: ", "RAM: ", "Disk: ", "Network RX: ", "Network TX: "]);

      const shown = await readDashboard(page);
      for (const name of ["cpu", "ram", "disk"]) {
        assert.deepEqual([shown[name].text, shown[name].barText, shown[name].width], ["0%", "0%", "0%"], name);
      }
      for (const name of ["rx", "tx"]) {
        assert.deepEqual([shown[name].text, shown[name].barText, shown[name].width], ["0 KB/s", "0", "0%"], name);
      }
      assert.deepEqual([shown.temps, shown.stations], [[], []]);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("an error on the page's console reaches the check", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      front.inject(() => {
        window.addEventListener("load", () => {
          console.error("logged by the page");
          setTimeout(() => { throw new Error("thrown by the page"); }, 0);
        });
      });
      const page = await browser.open();
      await page.goto(front.origin + "/");
      let errors = [];
      const deadline = performance.now() + 5000;
      while (errors.length < 2 && performance.now() < deadline) {
        errors = await page.errors();
        await sleep(50);
      }
      assert.equal(errors.length, 2, JSON.stringify(errors));
      assert.match(errors[0], /logged by the page/);
      assert.match(errors[1], /thrown by the page/);
    });
  });

  test("the selector lists the devices, shows the first and sends a change", TIMEOUT, async () => {
    await withServer(async ({ server, front }) => {
      const listed = await discoveredDevices(DEVICES.length);
      assert.deepEqual(listed, DEVICES, "the namespace's interfaces, then the wireless one");

      const page = await browser.open();
      await page.goto(front.origin + "/");
      await page.waitFor((n) => document.querySelectorAll("#interface-select option").length === n, DEVICES.length);
      const options = await page.evaluate(() => [...document.querySelectorAll("#interface-select option")].map((o) => [o.value, o.textContent]));
      assert.deepEqual(options, DEVICES.map((name) => [name, name]));
      assert.equal(await page.value("#interface-select"), "eth0");

      // Only the user's picks change the service's selection; loading the
      // page does not.
      await page.select("#interface-select", "wlan0");
      await server.waitForLog("Selected interface: wlan0");
      await waitForStreamOpen(page, front, "wlan0");
      await page.select("#interface-select", "lan1");
      await server.waitForLog("Selected interface: lan1");
      await waitForStreamOpen(page, front, "lan1");
      const selections = server.logMessages().filter((m) => m.startsWith("Selected interface:"));
      assert.deepEqual(selections, ["Selected interface: wlan0", "Selected interface: lan1"]);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("the bars show each sample's values, widths and colours", TIMEOUT, async () => {
    // What the files add before each sample, and what the page must show.
    // CPU: busy and idle ticks; memory: KiB used of 1000000; traffic: bytes.
    const steps = [
      { cpu: [600, 400], ramUsed: 850000, rx: 100 * 1024, tx: 1024 * 1024,
        want: { cpu: [60, "60.0%", 60, GREEN], ram: [85, "85.0%", 85, AMBER],
          rx: [100, "100.0 KB/s", 19.53125, RED], tx: [1024, "1024.0 KB/s", 100, RED] } },
      { cpu: [850, 150], ramUsed: 853000, rx: 60 * 1024, tx: 85 * 1024,
        want: { cpu: [85, "85.0%", 85, AMBER], ram: [85.3, "85.3%", 85.3, RED],
          rx: [60, "60.0 KB/s", 11.71875, GREEN], tx: [85, "85.0 KB/s", 16.6015625, AMBER] } },
      { cpu: [1000, 0], ramUsed: 422500, rx: 256, tx: 0,
        want: { cpu: [100, "100.0%", 100, RED], ram: [42.25, "42.3%", 42.25, GREEN],
          rx: [0.25, "0.3 KB/s", 0.048828125, GREEN], tx: [0, "0.0 KB/s", 0, GREEN] } },
      { cpu: [870, 130], ramUsed: 700000, rx: 600 * 1024, tx: 86 * 1024 + 512,
        want: { cpu: [86.99999999999145, "87.0%", 86.99999999999145, RED], ram: [70, "70.0%", 70, AMBER],
          rx: [600, "600.0 KB/s", 100, RED], tx: [86.5, "86.5 KB/s", 16.89453125, RED] } },
    ];
    // Between the server's samples, so that one sample holds all of a step.
    const apply = async (machine, step) => {
      await betweenSamples();
      machine.advanceCPU(...step.cpu);
      machine.setMemory(1000000, step.ramUsed);
      machine.advanceNet(step.rx, step.tx);
    };

    await withServer(async ({ machine, front }) => {
      const page = await browser.open();
      const stream = recordSamples(front);
      await page.goto(front.origin + "/");
      await stream.socketOpened;
      // The server's sampler counts from its first tick: change nothing before.
      await waitForHistory(1);
      await apply(machine, steps[0]);
      let late = 0;
      const moved = (s) => s.cpu_percent !== 0 || s.net_rx_rate !== 0;
      for (const [index, step] of steps.entries()) {
        const { want } = step;
        const figures = (s) => [s.cpu_percent, s.ram_percent, s.net_rx_rate / 1024, s.net_tx_rate / 1024];
        const wanted = [want.cpu[0], want.ram[0], want.rx[0], want.tx[0]];
        // Samples between the steps show no change; they are skipped. On
        // busy cores a tick may come late (the rates then cover more than a
        // second, or a step's changes land in two samples), or the sample
        // of the step is skipped for a browser that has not yet taken the
        // one before: the step is taken again at the next second, a few
        // times at most.
        // The CPU's and the memory's figures are of the files alone. A rate
        // spans the time between the sampler's two readings: exactly the
        // step's when they are a second apart, and within half of it
        // either way when a busy machine has moved them. The page then
        // shows the rate the sample has.
        const near = (got, step) => (step === 0 ? got === 0 : got >= step / 2 && got <= step * 2);
        const ofStep = (s) => {
          const [cpu, ram, rx, tx] = figures(s);
          return cpu === want.cpu[0] && ram === want.ram[0] && near(rx, want.rx[0]) && near(tx, want.tx[0]);
        };
        let sample = await stream.next(moved, 4000).catch(() => null);
        while ((sample === null || !ofStep(sample)) && late < 5) {
          late += 1;
          await apply(machine, step);
          sample = await stream.next(moved, 4000).catch(() => null);
        }
        assert.ok(sample, `step ${index}: no sample showed the step`);
        assert.ok(ofStep(sample),
          `step ${index}: the server's sample ${JSON.stringify(figures(sample))}, want ${JSON.stringify(wanted)}`);
        const [, , rx, tx] = figures(sample);
        const traffic = (kb) => [kb, oneDecimal(kb) + " KB/s", Math.min(kb / 512 * 100, 100), gradientFor(kb)];
        want.rx = traffic(rx);
        want.tx = traffic(tx);

        const shown = await waitForDashboard(page,
          (s) => s.cpu.text === want.cpu[1] && s.ram.text === want.ram[1] && s.rx.text === want.rx[1] && s.tx.text === want.tx[1],
          { what: `step ${index}` });
        const drawn = await readDrawn(page);
        assert.equal(drawn.cpu.text, want.cpu[1], `step ${index}: still the same sample`);
        for (const name of ["cpu", "ram", "rx", "tx"]) {
          const [, text, fill, gradient] = want[name];
          assertGauge(drawn[name], { text, fill, gradient }, `step ${index} ${name}`);
        }
        // The disk is the real root file system: compare with the sample.
        const disk = sample.disk_percent;
        assertGauge(drawn.disk, { text: oneDecimal(disk) + "%", fill: Math.min(disk, 100), gradient: gradientFor(disk) },
          `step ${index} disk`);
        assert.equal(shown.state, "live");
        if (index + 1 < steps.length) await apply(machine, steps[index + 1]);
      }
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("temperatures and stations are listed in key order, as text", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const page = await browser.open();
      await page.goto(front.origin + "/");
      const shown = await waitForDashboard(page, (s) => s.temps.length > 0 && s.stations.length > 0,
        { what: "temperatures and stations" });
      const markup = "<img src=x onerror=window.pwned=1>";
      assert.deepEqual(shown.temps, [
        { text: `${markup}: 45.3°C`, color: "rgb(68, 255, 68)", elements: ["span"] },
        { text: "acpitz: 60.0°C", color: "rgb(68, 255, 68)", elements: ["span"] },
        { text: "coretemp_core_0: 80.1°C", color: "rgb(255, 68, 68)", elements: ["span"] },
        { text: "coretemp_package_id_0: 80.0°C", color: "rgb(255, 204, 0)", elements: ["span"] },
      ]);
      assert.deepEqual(shown.stations, [
        { text: "11:22:33:44:55:01 — -67 dBmtx 6.5 Mbit/s · 45 s", color: "rgb(255, 204, 0)", elements: ["span", "span"] },
        { text: "<b>x</b> — -80 dBm", color: "rgb(255, 68, 68)", elements: ["span"] },
        { text: "aa:bb:cc:00:00:02 — -42 dBmtx 866.7 / rx 650 Mbit/s · 2 h 14 min", color: "rgb(68, 255, 68)", elements: ["span", "span"] },
      ]);
      // Wait through one more sample: the markup must never have run.
      await sleep(1500);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.equal(await page.evaluate(() => document.querySelectorAll("img, b").length), 0);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("each station's rates and connected time under its signal, on a 390 px phone", TIMEOUT, async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    // Each station's line and boxes, as the page lays them out.
    const details = () => [...document.querySelectorAll("#client-list > li")].map((li) => {
      const line = li.querySelector(".station-link");
      const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
      return {
        signal: li.querySelector(".station-signal").textContent,
        colour: getComputedStyle(li.querySelector(".station-signal")).color,
        line: line ? line.textContent : null,
        title: line ? line.title : null,
        item: box(li),
        lineBox: line ? box(line) : null,
        signalBox: box(li.querySelector(".station-signal")),
      };
    });
    await withServer(async ({ front }) => {
      const page = await browser.open({ viewport: { width: 390, height: 844 } });
      await page.goto(front.origin + "/");
      await waitForDashboard(page, (s) => s.stations.length === 3 && s.stations[2].elements.length === 2,
        { what: "the stations with their figures" });
      const shown = await page.evaluate(details);
      const fast = shown[2];
      assert.equal(fast.line, "tx 866.7 / rx 650 Mbit/s · 2 h 14 min");
      assert.equal(fast.title, "tx: VHT-MCS 9 80MHz short GI VHT-NSS 2\nrx: VHT-MCS 7 80MHz short GI VHT-NSS 2");
      assert.equal(shown[0].title, "tx: MCS 0");
      for (const station of shown.filter((s) => s.line !== null)) {
        // Under the signal, inside its item, inside the phone's width.
        assert.ok(station.lineBox.top >= station.signalBox.bottom - 1, `${station.line}: below its signal`);
        assert.ok(station.lineBox.left >= station.item.left && station.lineBox.right <= station.item.right,
          `${station.line}: inside its item`);
        assert.ok(station.item.right <= 390, `${station.line}: inside the screen`);
      }
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `no sideways scrolling at 390px (${overflow}px too wide)`);
      await page.screenshot(join(SCREENSHOTS, `${engine}-stations-390x844.png`));

      // A page opened now shows the stations of the service's history (the
      // first page's stream names the same interface) before its own stream
      // sends anything: its stream is a stand-in that stays silent.
      const records = await (await fetch(ORIGIN + "/history?dev=eth0")).json();
      assert.ok(records.length > 0 && records[records.length - 1].stations, "the history has the stations");
      front.standInStream();
      front.history(records);
      const second = await browser.open({ viewport: { width: 390, height: 844 } });
      await second.goto(front.origin + "/");
      const fromHistory = await waitForDashboard(second, (s) => s.stations.length === 3 && s.stations[2].elements.length === 2,
        { what: "the stations from the history" });
      assert.equal(fromHistory.stations[2].text, "aa:bb:cc:00:00:02 — -42 dBmtx 866.7 / rx 650 Mbit/s · 2 h 14 min");
      assert.deepEqual(await page.errors(), []);
      assert.deepEqual(await second.errors(), []);
    });
  });

  test("the signal's colour thresholds and the connected time's forms", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const page = await browser.open();
      const stream = front.standInStream();
      await page.goto(front.origin + "/");
      const socket = await stream.socket(1);
      const cases = [
        // address, signal, its figures, the colour, the line under it
        ["a1", -60, { connected_seconds: 59 }, "rgb(68, 255, 68)", "59 s"],
        ["a2", -61, { connected_seconds: 60 }, "rgb(255, 204, 0)", "1 min"],
        ["a3", -70, { connected_seconds: 3599 }, "rgb(255, 204, 0)", "59 min"],
        ["a4", -71, { connected_seconds: 3600 }, "rgb(255, 68, 68)", "1 h 0 min"],
        ["a5", 0, { connected_seconds: 90061, rx_bitrate: 1 }, "rgb(68, 255, 68)", "rx 1 Mbit/s · 1 d 1 h"],
        ["a6", -50, { tx_bitrate: 72.25, rx_bitrate: "fast", connected_seconds: -1 }, "rgb(68, 255, 68)", "tx 72.3 Mbit/s"],
        ["a7", -50, {}, "rgb(68, 255, 68)", null],
        ["a8", -50, null, "rgb(68, 255, 68)", null],
      ];
      const record = {
        cpu_percent: 3, temps: {},
        wifi_clients: Object.fromEntries(cases.map(([address, signal]) => [address, signal])),
        stations: Object.fromEntries(cases.map(([address, , figures]) => [address, figures])),
      };
      socket.send(JSON.stringify(record) + "\n");
      await waitForDashboard(page, (s) => s.cpu.text === "3.0%", { what: "the stand-in sample" });
      const shown = await page.evaluate(() => [...document.querySelectorAll("#client-list > li")].map((li) => [
        getComputedStyle(li.querySelector(".station-signal")).color,
        li.querySelector(".station-link")?.textContent ?? null,
      ]));
      assert.deepEqual(shown, cases.map(([, , , colour, line]) => [colour, line]));
      // A record without the stations' figures shows the signals alone.
      socket.send(JSON.stringify({ ...record, cpu_percent: 4, stations: undefined }) + "\n");
      const plain = await waitForDashboard(page, (s) => s.cpu.text === "4.0%", { what: "a record without figures" });
      assert.ok(plain.stations.every((station) => station.elements.length === 1));
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("the page opened as localhost receives samples", TIMEOUT, async () => {
    await withServer(async ({ server, front }) => {
      const page = await browser.open();
      await page.goto(`http://localhost:${front.port}/`);
      const shown = await waitForDashboard(page, (s) => s.state === "live" && /^\d+\.\d%$/.test(s.ram.text),
        { what: "a sample on the page opened as localhost" });
      assert.equal(shown.ram.text, "48.8%");
      assert.ok(!server.logMessages().some((m) => m.startsWith("ws upgrade error:")), server.err);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a lost stream is shown and reopened with back-off, for the page's own choice", TIMEOUT, async () => {
    const machine = new Machine();
    const front = await new Front({ target: PORT }).start();
    const servers = [];
    const start = async () => {
      const server = new Server(machine);
      servers.push(server);
      return server.start();
    };
    try {
      let server = await start();
      const page = await browser.open();
      // Note each attempt (the page asks for /devices first, then opens its
      // stream) and each failure (a stream closed, or /devices not reached);
      // the page's own handlers stay.
      front.inject(() => {
        const Native = window.WebSocket;
        const nativeFetch = window.fetch;
        window.socketLog = { attempts: [], failed: [], urls: [] };
        window.fetch = (url, ...rest) => {
          const isList = String(url) === "/devices";
          if (isList) window.socketLog.attempts.push(performance.now());
          const answer = nativeFetch(url, ...rest);
          if (isList) answer.catch(() => window.socketLog.failed.push(performance.now()));
          return answer;
        };
        window.WebSocket = class extends Native {
          constructor(...args) {
            super(...args);
            window.socketLog.urls.push(String(args[0]));
            this.addEventListener("close", () => {
              if (!this.replaced) window.socketLog.failed.push(performance.now());
            });
          }
          // The page closes a stream itself only to open one for another choice.
          close(...args) {
            this.replaced = true;
            return super.close(...args);
          }
        };
      });
      const socketLog = () => page.evaluate(() => window.socketLog);
      const waitSockets = async (what, test, timeoutMs = 12000) => {
        const deadline = performance.now() + timeoutMs;
        for (;;) {
          const log = await socketLog();
          if (test(log)) return log;
          if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(log)}`);
          await sleep(20);
        }
      };

      await page.goto(front.origin + "/");
      await waitForDashboard(page, (s) => s.state === "live" && s.ram.text === "48.8%", { what: "the first sample" });
      // The page's choice; a restarted service selects its first interface.
      await page.select("#interface-select", "lan1");
      await server.waitForLog("Selected interface: lan1");
      await waitSockets("the stream for lan1", (log) => log.urls.length === 2);
      const before = (await socketLog()).failed.length;

      // Lost: the state says so, and the page tries again after 1 s, then 2 s.
      await server.stop();
      await waitForDashboard(page, (s) => s.state === "reconnecting…", { what: "the reconnecting state", timeoutMs: 3000 });
      await waitSockets("two failed attempts", (log) => log.failed.length >= before + 3);
      // Back with other values; the attempt 4 s later gets through.
      machine.setMemory(1000000, 600000);
      server = await start();
      await waitForDashboard(page, (s) => s.state === "live" && s.ram.text === "60.0%",
        { what: "live values from the restarted server", timeoutMs: 10000 });

      // Lost once more: the back-off starts again at 1 s.
      await server.stop();
      await waitForDashboard(page, (s) => s.state === "reconnecting…", { what: "the reconnecting state", timeoutMs: 3000 });
      machine.setMemory(1000000, 500000);
      server = await start();
      await waitForDashboard(page, (s) => s.state === "live" && s.ram.text === "50.0%",
        { what: "live values after the second loss", timeoutMs: 6000 });

      const log = await socketLog();
      // The load's attempt came before any failure; each later one follows one.
      // (The first sample's list generation makes the page look at the list
      // once more meanwhile; only the looks after a failure are reconnects.)
      const failed = log.failed.slice(before, before + 4);
      const attempts = log.attempts.filter((at) => at > failed[0]);
      const delays = failed.map((at, i) => attempts[i] - at);
      const expected = [1000, 2000, 4000, 1000];
      assert.equal(attempts.length, 4, JSON.stringify(log));
      for (const [i, want] of expected.entries()) {
        assert.ok(delays[i] >= want - 50 && delays[i] < want + 700, `attempt ${i + 1} after ${delays[i]} ms, want ${want}`);
      }
      // Each reconnect opens the stream for the page's choice; the restarted
      // service's own selection, which other pages may follow, is left alone.
      assert.deepEqual(log.urls.map((url) => new URL(url).search), ["?dev=eth0", "?dev=lan1", "?dev=lan1", "?dev=lan1"]);
      for (const later of servers.slice(1)) {
        assert.deepEqual(later.logMessages().filter((m) => m.startsWith("Selected interface:")), [], later.err);
      }
      assert.equal(await page.value("#interface-select"), "lan1");
      assert.deepEqual(await page.errors(whileDown(front)), []);
    } finally {
      await closePages();
      await front.stop();
      for (const server of servers) await server.stop();
      machine.remove();
    }
  });

  test("a message that is not a sample changes nothing; missing lists are empty", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const page = await browser.open();
      const stream = front.standInStream();
      await page.goto(front.origin + "/");
      const socket = await stream.socket(1);
      const sample = {
        cpu_percent: 12.5, ram_percent: 30, disk_percent: 50, net_rx_rate: 2048, net_tx_rate: 1024,
        temps: { a: 41 }, wifi_clients: { "aa:aa:aa:aa:aa:aa": -50 },
      };
      socket.send(JSON.stringify(sample) + "\n");
      const before = await waitForDashboard(page, (s) => s.cpu.text === "12.5%", { what: "the stand-in sample" });
      socket.send("");
      socket.send("{not json");
      await sleep(300);
      assert.deepEqual(await readDashboard(page), before);
      socket.send(JSON.stringify({ ...sample, cpu_percent: 1, temps: null, wifi_clients: undefined }));
      const after = await waitForDashboard(page, (s) => s.cpu.text === "1.0%", { what: "a sample without lists" });
      assert.deepEqual([after.temps, after.stations], [[], []]);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("the layout: side by side when wide, stacked with the stations first when narrow, also without the outside links", TIMEOUT, async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    const boxes = () => Object.fromEntries(["metrics-card", "clients-card", "interface-select"].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [id, { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom, right: r.right }];
    }));
    // A server for each page: a closed page's stream goes on sampling until
    // the server's next write to it fails.
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      await withServer(async ({ machine, front }) => {
        const page = await browser.open({ viewport: { width, height } });
        await page.goto(front.origin + "/");
        // Colour in a sample: amber and red bars.
        await waitForHistory(1);
        await showStep(page, () => {
          machine.advanceCPU(700, 300);
          machine.setMemory(1000000, 870000);
          machine.advanceNet(300 * 1024, 90 * 1024);
        }, (s) => s.cpu.text === "70.0%" && s.temps.length > 0 && s.stations.length > 0,
        { what: "a full sample" });
        await readDrawn(page);
        const box = await page.evaluate(boxes);
        const metrics = box["metrics-card"], clients = box["clients-card"];
        if (width > 768) {
          assert.equal(metrics.y, clients.y, "cards on one row");
          assert.ok(metrics.right < clients.x, "metrics card left of the stations card");
        } else {
          // The stations first: on a phone they are not below every sensor.
          assert.ok(metrics.y >= clients.bottom, "stations card above the metrics card");
          assert.equal(metrics.width, clients.width);
        }
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `no sideways scrolling at ${width}px (${overflow}px too wide)`);
        // Every card stands 20 px from the next, across and down.
        const gaps = await measureCardGaps(page);
        assert.ok(gaps.length >= 2, JSON.stringify(gaps));
        for (const gap of gaps) assert.ok(Math.abs(gap.px - 20) < 0.5, `${width}px: ${JSON.stringify(gaps)}`);
        await page.screenshot(join(SCREENSHOTS, `${engine}-dashboard-${width}x${height}.png`));
        await page.screenshot(join(SCREENSHOTS, `${engine}-dashboard-${width}x${height}-full.png`), { fullPage: true });
        if (width > 768) {
          // The rule's edge: 769px still has two columns, 768px stacks.
          await page.setViewport({ width: 769, height });
          let at = await page.evaluate(boxes);
          assert.equal(at["metrics-card"].y, at["clients-card"].y, "two columns at 769px");
          await page.setViewport({ width: 768, height });
          at = await page.evaluate(boxes);
          assert.ok(at["metrics-card"].y >= at["clients-card"].bottom, "stacked at 768px");
        }
        assert.deepEqual(await page.errors(), []);
      });
    }
  });

  // Three pages one after another, each a browser of its own in WebKit.
  test("the stylesheet applies only when its integrity hash matches", { timeout: 240000 }, async () => {
    const look = () => {
      const sheet = document.querySelector("link[integrity]").sheet;
      return {
        applied: getComputedStyle(document.documentElement).getPropertyValue("--bs-blue") !== "",
        // Firefox gives a refused link an empty sheet, the others none; a
        // sheet that never loaded may keep its rules from being read.
        loaded: sheet !== null && (() => {
          try {
            return sheet.cssRules.length > 0;
          } catch {
            return false;
          }
        })(),
        track: getComputedStyle(document.querySelector(".progress")).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
        container: getComputedStyle(document.querySelector(".container")).maxWidth,
        boxes: ["h1", "#stream-state", "#interface-select", "#metrics-card", "#clients-card", "#metrics-gauges", ".progress", "#temps-list li", "#client-list li"].map((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return [sel, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
        }),
      };
    };
    await withServer(async ({ front }) => {
      mkdirSync(SCREENSHOTS, { recursive: true });
      const looks = {};
      for (const [name, body] of [
        ["offline", null],
        ["genuine", STYLESHEET],
        ["altered", Buffer.concat([STYLESHEET, Buffer.from("\n.card{color:red}\n")])],
      ]) {
        if (body) front.serveStylesheet(STYLESHEET_URL, body);
        else front.stylesheet = null;
        const page = await browser.open();
        await page.goto(front.origin + "/");
        await waitForDashboard(page, (s) => s.temps.length > 0 && s.stations.length > 0, { what: "a full sample" });
        await readDrawn(page);
        looks[name] = await page.evaluate(look);
        if (name === "genuine") await page.screenshot(join(SCREENSHOTS, `${engine}-dashboard-1280x800-stylesheet.png`));
        // The refusal of the altered one is the only error.
        const refused = name === "altered" ? [/integrity|digest|sha384|hash|bootstrap\.min\.css/i] : [];
        assert.deepEqual(await page.errors({ allow: refused }), [], name);
        await page.close();
      }
      assert.ok(looks.genuine.applied && looks.genuine.loaded, "the genuine stylesheet is applied");
      assert.ok(!looks.altered.applied && !looks.altered.loaded, "an altered stylesheet is refused");
      assert.ok(!looks.offline.applied);
      for (const name of ["offline", "genuine"]) {
        assert.equal(looks[name].track, "rgb(17, 17, 17)", `${name}: the page's own track colour wins`);
        assert.equal(looks[name].body, "rgb(12, 12, 12)");
        assert.equal(looks[name].container, "1100px");
      }
      // Without the stylesheet the page keeps its layout, to the pixel.
      for (const [i, [id, ...box]] of looks.offline.boxes.entries()) {
        const [, ...withSheet] = looks.genuine.boxes[i];
        for (const [k, v] of box.entries()) {
          assert.ok(Math.abs(v - withSheet[k]) <= 1, `${id}: offline box ${box} against ${withSheet}`);
        }
      }
    });
  });
});
