// What the dashboard tests share: the real cindra executable on fixture
// trees and the front before it (front.mjs); the engines are in engines.mjs.
// launchBrowser and openPage give a Chromium page as playwright-core has it,
// for the tests of the emulated machines.
//
// The tests run inside a network namespace made by tests/browser/run, so the
// server's port 6969 and the interfaces eth0 and lan1 are the test's own.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, cpSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

import { Front } from "./front.mjs";

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
// The /proc and /sys trees shared with the unit and system tests, and what
// the fake `iw` answers here.
const HOST = join(REPO, "tests", "fixtures", "host");
const IW = join(REPO, "tests", "browser", "iw");
export const PORT = 6969;
export const ORIGIN = `http://127.0.0.1:${PORT}`;
export const SCREENSHOTS = join(REPO, "build", "browser");

const BIN = process.env.CINDRA_BIN || join(REPO, "build", "release", "cindra");
const FAKE_BIN = join(REPO, "tests", "browser", "fake_bin");

const LOG_LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)$/;

// ---------------------------------------------------------------------------
// Fixture trees

// A private copy of the fixture trees, which a test may rewrite while the
// server reads them.
export class Machine {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "cindra-browser-"));
    this.proc = join(this.root, "proc");
    this.sys = join(this.root, "sys");
    this.iw = join(this.root, "iw");
    cpSync(join(HOST, "proc"), this.proc, { recursive: true });
    cpSync(join(HOST, "sys"), this.sys, { recursive: true });
    cpSync(IW, this.iw, { recursive: true });
    // The files as they are now: the advance methods move only the counters
    // they name and keep every other field as the fixture has it.
    this.stat = readFileSync(join(this.proc, "stat"), "utf8");
    this.netDev = readFileSync(join(this.proc, "net", "dev"), "utf8");
  }

  // Replaces a file in one step, so the server never reads half of it.
  write(relative, text) {
    const path = join(this.root, relative);
    writeFileSync(path + ".new", text);
    renameSync(path + ".new", path);
  }

  // The next CPU reading is `busy` user ticks and `idle` idle ticks later
  // than the current one: the next sample shows busy / (busy + idle) * 100
  // per cent.
  advanceCPU(busy, idle) {
    this.stat = this.stat.replace(/^cpu +(\d+) +(\d+) +(\d+) +(\d+)/, (_, user, nice, system, idleTicks) =>
      `cpu  ${Number(user) + busy} ${nice} ${system} ${Number(idleTicks) + idle}`);
    this.write("proc/stat", this.stat);
  }

  // Memory with `usedKiB` of `totalKiB` in use.
  setMemory(totalKiB, usedKiB) {
    const free = totalKiB - usedKiB - 30000;
    this.write("proc/meminfo", [
      `MemTotal:       ${totalKiB} kB`,
      `MemFree:        ${free} kB`,
      `MemAvailable:   ${free} kB`,
      "Buffers:          10000 kB",
      "Cached:           15000 kB",
      "SReclaimable:      5000 kB",
      "",
    ].join("\n"));
  }

  // `device` (eth0 unless named) receives `rx` and sends `tx` bytes more
  // before the next sample.
  advanceNet(rx, tx, device = "eth0") {
    const line = new RegExp(`^( *${device}:)(.*)$`, "m");
    this.netDev = this.netDev.replace(line, (_, name, counters) => {
      const fields = counters.trim().split(/ +/).map(Number);
      fields[0] += rx;
      fields[8] += tx;
      return `${name} ${fields.join(" ")}`;
    });
    this.write("proc/net/dev", this.netDev);
  }

  remove() {
    rmSync(this.root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// The server

const running = new Set();

// Stops every server still running, for the end of a run whose test gave up
// half-way.
export async function stopServers() {
  await Promise.all([...running].map((server) => server.stop()));
}

export class Server {
  constructor(machine) {
    this.machine = machine;
    this.process = null;
    this.err = "";
  }

  async start() {
    accessSync(BIN, constants.X_OK);
    this.err = "";
    const env = {
      PATH: [FAKE_BIN, "/usr/local/bin", "/usr/bin", "/bin"].join(delimiter),
      HOME: this.machine.root,
      LANG: "C.UTF-8",
      TZ: "UTC",
      HOST_PROC: this.machine.proc,
      HOST_SYS: this.machine.sys,
      CINDRA_FAKE_IW: this.machine.iw,
      // Three engines and the other suites on busy cores may hold up a read
      // of the fixture files past the service's own 200 ms.
      CINDRA_READING_BUDGET: "900",
    };
    const child = spawn(BIN, [], { env, cwd: this.machine.root, stdio: ["ignore", "pipe", "pipe"] });
    this.process = child;
    running.add(this);
    child.once("exit", () => running.delete(this));
    this.exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
    child.stdout.resume();
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => { this.err += chunk; });
    await this.waitListening();
    return this;
  }

  async waitListening(timeoutMs = 10000) {
    const deadline = performance.now() + timeoutMs;
    let exited = null;
    this.exited.then((status) => { exited = status; });
    while (performance.now() < deadline) {
      if (exited) throw new Error(`cindra exited (${JSON.stringify(exited)}):\n${this.err}`);
      if (await canConnect()) return;
      await sleep(20);
    }
    throw new Error(`cindra is not listening on ${PORT}:\n${this.err}`);
  }

  async stop() {
    if (!this.process) return;
    const child = this.process;
    this.process = null;
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await this.exited;
  }

  // The messages of the program's own log lines, date and time cut off.
  logMessages() {
    return this.err.split("\n").map((line) => LOG_LINE.exec(line)).filter(Boolean).map((m) => m[1]);
  }

  async waitForLog(message, timeoutMs = 5000) {
    const deadline = performance.now() + timeoutMs;
    while (performance.now() < deadline) {
      if (this.logMessages().includes(message)) return;
      await sleep(25);
    }
    throw new Error(`no log line ${JSON.stringify(message)} in:\n${this.err}`);
  }
}

function canConnect() {
  return new Promise((done) => {
    const socket = connect({ host: "127.0.0.1", port: PORT });
    socket.once("connect", () => { socket.destroy(); done(true); });
    socket.once("error", () => done(false));
  });
}

// ---------------------------------------------------------------------------
// The browser

export function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    if (!dir) continue;
    try {
      accessSync(join(dir, name), constants.X_OK);
      return join(dir, name);
    } catch {
      // not here
    }
  }
  return null;
}

// Debian's chromium: CINDRA_CHROMIUM names it, else it is found on PATH.
export function chromiumPath() {
  const path = process.env.CINDRA_CHROMIUM || findOnPath("chromium");
  if (!path) throw new Error("chromium not found: install Debian's chromium or set CINDRA_CHROMIUM");
  return path;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    // playwright-core gives the browser a new empty profile of its own and
    // runs it headless; the sandbox cannot work for root.
    chromiumSandbox: process.getuid() !== 0,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    timeout: 30000,
  });
}

const openContexts = new Set();

// Closes every page that openPage made: a page left open would reconnect to
// the next test's server and take samples of its own.
export async function closePages() {
  await Promise.all([...openContexts].map((context) => context.close()));
  await Promise.all([...pageClosers].map((close) => close()));
}

// What else closes pages at the end of a test: each engine's, see engines.mjs.
export const pageClosers = new Set();

// A page whose requests to anywhere but the server fail at once: there is no
// outside network here, and the page must work without its two outside links.
// `fulfil` maps a URL to an answer, for tests that stand in for one of them.
// `port` is the server's (a VM's forwarded port in tests/vm).
export async function openPage(browser, { viewport = { width: 1280, height: 800 }, fulfil = {}, port: serverPort = PORT } = {}) {
  const context = await browser.newContext({ viewport });
  openContexts.add(context);
  context.once("close", () => openContexts.delete(context));
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (fulfil[url]) return route.fulfill(fulfil[url]);
    const { hostname, port } = new URL(url);
    const ours = (hostname === "127.0.0.1" || hostname === "localhost") && port === String(serverPort);
    return ours ? route.continue() : route.abort("internetdisconnected");
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error));
  page.problems = problems;
  return page;
}

// What the page shows of its gauges and lists.
export async function readDashboard(page) {
  return page.evaluate(snapshotInPage);
}

// Runs in the page: kept free of outside names.
function snapshotInPage() {
  const gauge = (name) => {
    const bar = document.getElementById(name + "-bar");
    return {
      text: document.getElementById(name + "-text").textContent,
      barText: bar.textContent,
      width: bar.style.width,
      background: getComputedStyle(bar).backgroundImage,
    };
  };
  const items = (id) => [...document.querySelectorAll(`#${id} > li`)].map((li) => ({
    text: li.textContent,
    color: li.querySelector("span") ? getComputedStyle(li.querySelector("span")).color : null,
    elements: [...li.querySelectorAll("*")].map((e) => e.tagName.toLowerCase()),
  }));
  return {
    cpu: gauge("cpu"), ram: gauge("ram"), disk: gauge("disk"), rx: gauge("rx"), tx: gauge("tx"),
    temps: items("temps-list"),
    stations: items("client-list"),
    state: document.getElementById("stream-state").textContent,
  };
}

// Waits until `predicate(snapshot)` holds for what the page shows, and returns
// that snapshot.
export async function waitForDashboard(page, predicate, { timeoutMs = 10000, what = "the dashboard" } = {}) {
  const deadline = performance.now() + timeoutMs;
  let last;
  while (performance.now() < deadline) {
    last = await readDashboard(page);
    if (predicate(last)) return last;
    await sleep(30);
  }
  throw new Error(`timed out waiting for ${what}; last seen:\n${JSON.stringify(last, null, 2)}`);
}

// Waits until the last stream the page opened through `front` is the one
// for `name`.
export async function waitForStream(front, name, timeoutMs = 5000) {
  const want = front.streamURL(`/ws?dev=${encodeURIComponent(name)}`);
  const deadline = performance.now() + timeoutMs;
  while (front.sockets.at(-1)?.url !== want) {
    if (performance.now() > deadline) throw new Error(`the page's streams are ${JSON.stringify(front.sockets.map((s) => s.url))}, not ${want}`);
    await sleep(20);
  }
}

// Until the page's stream of `name` is open and has had a sample, with the
// page loaded: a page that switches before (a user may) has its engine log
// the stream's close while it was still connecting.
export async function waitForStreamOpen(page, front, name, timeoutMs = 10000) {
  await waitForStream(front, name, timeoutMs);
  const deadline = performance.now() + timeoutMs;
  while (!(front.sockets.at(-1).frames?.length > 0)) {
    if (performance.now() > deadline) throw new Error(`no sample on the page's stream of ${name}`);
    await sleep(20);
  }
  await page.waitFor(() => document.readyState === "complete", undefined,
    { timeoutMs, what: "the page loaded" });
}

// A step the machine's files take between two samples (`apply`) shows in
// one sample only: the CPU's share and the rates are of one second. A
// browser driven over WebDriver on busy cores may read the page less often
// than once a second, so the step is taken again at a later second until
// the page shows it, a few times at most.
export async function showStep(page, apply, predicate, { what = "the step", tries = 6 } = {}) {
  for (let tried = 1; ; tried += 1) {
    await betweenSamples();
    apply();
    try {
      return await waitForDashboard(page, predicate, { timeoutMs: 4000, what });
    } catch (error) {
      if (tried >= tries) throw error;
    }
  }
}

// The gradients as the browser reports them.
export const GREEN = "linear-gradient(90deg, rgb(68, 255, 68), rgb(34, 204, 34))";
export const AMBER = "linear-gradient(90deg, rgb(255, 204, 0), rgb(255, 170, 0))";
export const RED = "linear-gradient(90deg, rgb(255, 34, 34), rgb(255, 85, 85))";

export function gradientFor(value) {
  return value > 85 ? RED : value > 60 ? AMBER : GREEN;
}

// One decimal, nearest tenth, ties up: the page's rule, restated for expected
// values. Only used on values that are not negative.
export function oneDecimal(value) {
  return value.toFixed(1);
}

export function readRepoFile(relative) {
  return readFileSync(join(REPO, relative));
}

// ---------------------------------------------------------------------------
// Shared with the sparkline tests

// One server on fresh fixtures, and a front before it, for the body of a
// test, stopped afterwards.
export async function withServer(body) {
  const machine = new Machine();
  const server = new Server(machine);
  const front = new Front({ target: PORT });
  try {
    await server.start();
    await front.start();
    await body({ machine, server, front });
  } finally {
    await closePages();
    await front.stop();
    await server.stop();
    machine.remove();
  }
}

// Stands in for the server's /history, so that the page draws only what the
// test sends it.
export async function standInHistory(page, records = []) {
  // With or without the page's `?dev=NAME`.
  await page.route(/\/history(\?.*)?$/, (route) => route.fulfill({
    status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify(records),
  }));
}

// Stands in for the server's end of the page's stream, before the page is
// opened: every socket the page makes is answered by the test, not the
// server, and the history the page asks for when a socket opens is empty.
// `socket(n)` waits for the page's n-th socket (1 is the first).
export async function standInStream(page) {
  await standInHistory(page);
  const sockets = [];
  const waiters = [];
  await page.routeWebSocket(/\/ws(\?.*)?$/, (socket) => {
    sockets.push(socket);
    for (const waiter of waiters.splice(0)) waiter();
  });
  async function socket(n, timeoutMs = 10000) {
    const deadline = performance.now() + timeoutMs;
    while (sockets.length < n) {
      const left = deadline - performance.now();
      if (left <= 0) throw new Error(`the page made ${sockets.length} sockets, not ${n}`);
      await Promise.race([new Promise((done) => waiters.push(done)), sleep(left)]);
    }
    return sockets[n - 1];
  }
  return { sockets, socket };
}

// Sleeps to the middle of the wall-clock second. The server samples just
// after each whole second, so files changed now all show in one sample.
export async function betweenSamples() {
  await sleep((1500 - (Date.now() % 1000)) % 1000);
}

// GET /devices once it lists `count` names: the service listens before its
// first look at the interfaces ends when that look is slow (busy cores).
export async function discoveredDevices(count, timeoutMs = 15000) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const names = await (await fetch(`${ORIGIN}/devices`)).json();
    if (names.length >= count || performance.now() > deadline) return names;
    await sleep(50);
  }
}

// The samples the server keeps, as GET /history lists them.
export async function serverHistory() {
  const answer = await fetch(`${ORIGIN}/history`);
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get("content-type"), "application/json; charset=utf-8");
  return answer.json();
}

// Waits until the server has published `count` samples.
export async function waitForHistory(count, timeoutMs = 15000) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const history = await serverHistory();
    if (history.length >= count) return history;
    if (performance.now() > deadline) throw new Error(`the server kept ${history.length} samples, not ${count}`);
    await sleep(100);
  }
}

// The space between each card and its nearest neighbour below (overlapping
// it across) and to its right (overlapping it down), as the page lays them
// out now.
export async function measureCardGaps(page) {
  return page.evaluate(() => {
    const cards = [...document.querySelectorAll(".card")].map((card) => ({
      name: card.id || card.querySelector(".card-header")?.textContent || "card",
      box: card.getBoundingClientRect(),
    }));
    const gaps = [];
    for (const a of cards) {
      const below = cards.filter((b) => b.box.top >= a.box.bottom && b.box.left < a.box.right && b.box.right > a.box.left)
        .sort((x, y) => x.box.top - y.box.top)[0];
      if (below) gaps.push({ from: a.name, to: below.name, down: true, px: below.box.top - a.box.bottom });
      const right = cards.filter((b) => b.box.left >= a.box.right && b.box.top < a.box.bottom && b.box.bottom > a.box.top)
        .sort((x, y) => x.box.left - y.box.left)[0];
      if (right) gaps.push({ from: a.name, to: right.name, down: false, px: right.box.left - a.box.right });
    }
    return gaps;
  });
}

// The console errors a page meets while its server is down, for
// `page.errors`: the front's own requests and streams failing.
export function whileDown(front) {
  const origin = front.origin.replace(/[.]/g, "\\.");
  return { allow: [new RegExp(origin), new RegExp(origin.replace("http", "ws"))] };
}

