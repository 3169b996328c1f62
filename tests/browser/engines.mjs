// The page as the tests drive it, the same in every engine: Chromium through
// playwright-core, Firefox through puppeteer-core over WebDriver BiDi, WebKit
// through WebKitWebDriver over W3C WebDriver, each Debian's own build.
//
// A page offers: goto, reload, evaluate, waitFor (a condition in the page),
// setViewport, screenshot, errors (what its console showed as errors) and
// close, and a few form steps done in the page itself (select, value, text,
// focus, blur). Functions given to evaluate and waitFor run in the page and
// take one JSON argument.

import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

import { chromiumPath, findOnPath, pageClosers } from "./harness.mjs";

export const ALL_ENGINES = ["chromium", "firefox", "webkit"];

// CINDRA_BROWSERS=firefox (or a comma list) picks engines for local work.
export const ENGINES = (process.env.CINDRA_BROWSERS || ALL_ENGINES.join(","))
  .split(",").map((name) => name.trim()).filter(Boolean);
for (const name of ENGINES) {
  if (!ALL_ENGINES.includes(name)) throw new Error(`unknown engine ${name}: pick from ${ALL_ENGINES.join(", ")}`);
}

// The two outside links, which cannot load here: their failures are no
// fault of the page.
const OUTSIDE = [/cdn\.jsdelivr\.net/, /fonts\.googleapis\.com/, /fonts\.gstatic\.com/];
const outside = (error) => OUTSIDE.some((host) => host.test(error.text) || host.test(error.url || ""));

const run = promisify(execFile);

const source = (fn) => (typeof fn === "function" ? fn.toString() : `() => (${fn})`);

// What every engine's page shares.
class Page {
  constructor(engine) {
    this.engine = engine;
    this.seen = [];
  }

  // The console's errors so far, less the outside links' and those that
  // match one of `allow` (for a test that makes the page meet a failure).
  async errors({ allow = [] } = {}) {
    await this.collect();
    return this.seen.filter((error) => !outside(error) && !allow.some((pattern) => pattern.test(error.text) || pattern.test(error.url || "")))
      .map((error) => (error.url ? `${error.text} (${error.url})` : error.text));
  }

  async collect() {}

  async waitFor(fn, arg, { timeoutMs = 10000, what = "a condition in the page" } = {}) {
    const deadline = performance.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.evaluate(fn, arg);
      if (last) return last;
      if (performance.now() > deadline) throw new Error(`${this.engine}: timed out waiting for ${what}`);
      await sleep(30);
    }
  }

  // The form steps a user takes, done in the page, so that every engine
  // sees the same events: a pick fires input and change, as a click would.
  async select(selector, value) {
    const found = await this.evaluate(([selector, value]) => {
      const select = document.querySelector(selector);
      if (!select || ![...select.options].some((o) => o.value === value)) return false;
      select.focus();
      select.value = value;
      select.dispatchEvent(new Event("input", { bubbles: true }));
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;
    }, [selector, value]);
    if (!found) throw new Error(`${this.engine}: no option ${JSON.stringify(value)} in ${selector}`);
  }

  value(selector) { return this.evaluate((s) => document.querySelector(s).value, selector); }
  text(selector) { return this.evaluate((s) => document.querySelector(s).textContent, selector); }
  focus(selector) { return this.evaluate((s) => { document.querySelector(s).focus(); }, selector); }
  // The user moves on: whatever has the focus loses it.
  blur() { return this.evaluate(() => { document.activeElement?.blur(); }); }
}

// ---------------------------------------------------------------------------
// Chromium, through playwright-core

class ChromiumPage extends Page {
  static async open(browser, viewport) {
    const context = await browser.newContext({ viewport });
    const page = new ChromiumPage("chromium");
    page.context = context;
    page.page = await context.newPage();
    page.page.on("console", (message) => {
      if (message.type() === "error") page.seen.push({ text: message.text(), url: message.location().url });
    });
    page.page.on("pageerror", (error) => page.seen.push({ text: String(error.stack || error), url: "" }));
    return page;
  }

  async goto(url) { await this.page.goto(url); }
  async reload() { await this.page.reload(); }
  evaluate(fn, arg) { return this.page.evaluate(fn, arg); }
  async setViewport(size) { await this.page.setViewportSize(size); }
  async screenshot(path, { fullPage = false } = {}) { await this.page.screenshot({ path, fullPage }); }
  async close() { await this.context.close(); }
}

async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    chromiumSandbox: process.getuid() !== 0,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    timeout: 30000,
  });
  return {
    open: (viewport) => ChromiumPage.open(browser, viewport),
    close: () => browser.close(),
  };
}

// ---------------------------------------------------------------------------
// Firefox, through puppeteer-core over WebDriver BiDi

class FirefoxPage extends Page {
  static async open(browser, viewport) {
    const context = await browser.createBrowserContext();
    const page = new FirefoxPage("firefox");
    page.context = context;
    page.page = await context.newPage();
    page.page.on("console", (message) => {
      if (message.type() === "error") page.seen.push({ text: message.text(), url: message.location()?.url || "" });
    });
    page.page.on("pageerror", (error) => page.seen.push({ text: String(error.stack || error), url: "" }));
    await page.page.setViewport(viewport);
    return page;
  }

  async goto(url) { await this.page.goto(url, { timeout: 30000 }); }
  async reload() { await this.page.reload({ timeout: 30000 }); }
  evaluate(fn, arg) { return this.page.evaluate(`(${source(fn)})(${JSON.stringify(arg) ?? "undefined"})`); }
  async setViewport(size) { await this.page.setViewport(size); }
  async screenshot(path, { fullPage = false } = {}) { await this.page.screenshot({ path, fullPage }); }
  async close() { await this.context.close(); }
}

async function launchFirefox() {
  const executablePath = process.env.CINDRA_FIREFOX || findOnPath("firefox-esr") || findOnPath("firefox");
  if (!executablePath) throw new Error("firefox not found: install Debian's firefox-esr or set CINDRA_FIREFOX");
  const browser = await puppeteer.launch({
    browser: "firefox", protocol: "webDriverBiDi", executablePath, headless: true, timeout: 30000,
  });
  return {
    open: (viewport) => FirefoxPage.open(browser, viewport),
    close: () => browser.close(),
  };
}

// ---------------------------------------------------------------------------
// WebKit, through WebKitWebDriver and its MiniBrowser under Xvfb

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// A port no one listens on now, for the driver.
function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// A program started here, ended by its id.
function start(command, args, options) {
  const child = spawn(command, args, { detached: false, ...options });
  child.output = "";
  child.stdout?.setEncoding("utf8");
  child.stderr?.setEncoding("utf8");
  child.stdout?.on("data", (chunk) => { child.output += chunk; });
  child.stderr?.on("data", (chunk) => { child.output += chunk; });
  child.ended = new Promise((done) => child.once("exit", done));
  return child;
}

// Ends what is left of the process group that `child` leads.
function endGroup(child) {
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    // nothing of it left
  }
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  const ended = await Promise.race([child.ended.then(() => true), sleep(5000).then(() => false)]);
  if (!ended) {
    child.kill("SIGKILL");
    await child.ended;
  }
}

// An X display of its own: Xvfb picks a free number and writes it to fd 3.
async function startXvfb() {
  const xvfb = start("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x4000x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  xvfb.stdio[3].setEncoding("utf8");
  let number = "";
  const deadline = performance.now() + 10000;
  xvfb.stdio[3].on("data", (chunk) => { number += chunk; });
  while (!number.includes("\n")) {
    if (xvfb.exitCode !== null) throw new Error(`Xvfb ended:\n${xvfb.output}`);
    if (performance.now() > deadline) throw new Error(`Xvfb named no display:\n${xvfb.output}`);
    await sleep(20);
  }
  xvfb.display = ":" + number.trim();
  return xvfb;
}

// WebKitWebDriver's start of its browser now and then stalls on a busy
// machine: where it takes a few seconds, one start in some forty on two
// cores shared with the rest of the suite had not answered after a minute.
// Such a start is ended, the processes it left shown, and the browser
// started afresh, three times at most.
const WEBKIT_START_LIMIT_MS = 30000;
const WEBKIT_STARTS = 3;

class StartStalled extends Error {}
class NoAnswer extends Error {}

class WebKitPage extends Page {
  static async open(shared, viewport) {
    const page = new WebKitPage("webkit");
    for (let attempt = 1; ; attempt++) {
      try {
        await page.start(shared);
        break;
      } catch (error) {
        if (!(error instanceof StartStalled) || attempt === WEBKIT_STARTS) throw error;
        console.error(`# ${error.message}; starting it again`);
      }
    }
    await page.setViewport(viewport);
    return page;
  }

  // The driver leads a process group of its own, so that a stalled start
  // is ended with everything it started.
  async start(shared) {
    const port = await freePort();
    this.driver = start("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: { ...process.env, DISPLAY: shared.display, XDG_CONFIG_HOME: shared.config, HOME: shared.home },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    this.base = `http://127.0.0.1:${port}`;
    const deadline = performance.now() + WEBKIT_START_LIMIT_MS;
    for (;;) {
      try {
        const status = await fetch(this.base + "/status");
        if (status.ok) break;
      } catch {
        // not listening yet
      }
      if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver did not start:\n${this.driver.output}`);
      if (performance.now() > deadline) throw await this.stalled("WebKitWebDriver did not listen");
      await sleep(20);
    }
    let session;
    try {
      session = await this.call("POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: shared.binary, args: ["--automation"] } } },
      }, false, WEBKIT_START_LIMIT_MS);
    } catch (error) {
      if (!(error instanceof NoAnswer)) throw error;
      throw await this.stalled("the browser did not start");
    }
    this.session = `/session/${session.sessionId}`;
  }

  async stalled(what) {
    let processes = "";
    try {
      const { stdout } = await run("ps", ["-e", "-o", "pgid=,pid=,stat=,wchan:24=,etimes=,args="]);
      processes = stdout.split("\n").filter((line) => line.trim().split(/\s+/)[0] === String(this.driver.pid))
        .map((line) => line.trim().split(/\s+/).slice(1).join(" ")).join("\n") + "\n";
    } catch (error) {
      processes = String(error);
    }
    endGroup(this.driver);
    await this.driver.ended;
    return new StartStalled(`webkit: ${what} within ${WEBKIT_START_LIMIT_MS} ms; its processes were:\n${processes}` +
      `driver's output:\n${this.driver.output}`);
  }

  async call(method, path, body, inSession = true, limitMs = 60000) {
    const began = performance.now();
    let answer;
    try {
      answer = await fetch(this.base + (inSession ? this.session : "") + path, {
        method,
        headers: { "content-type": "application/json; charset=utf-8" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(limitMs),
      });
    } catch (error) {
      const after = Math.round(performance.now() - began);
      if (error.name === "TimeoutError") throw new NoAnswer(`webkit: ${method} ${path}: no answer after ${after} ms`);
      throw new Error(`webkit: ${method} ${path}: ${error.message} after ${after} ms`);
    }
    const { value } = await answer.json();
    if (!answer.ok) throw new Error(`webkit: ${method} ${path}: ${value?.error}: ${value?.message}`);
    return value;
  }

  // The recorder the front puts before the page's scripts is read before the
  // page goes, and whenever errors are asked for.
  async collect() {
    try {
      const found = await this.evaluate(() => (window.__consoleErrors || []).splice(0));
      this.seen.push(...found);
    } catch {
      // no page yet
    }
  }

  async goto(url) {
    await this.collect();
    await this.call("POST", "/url", { url });
  }

  async reload() {
    await this.collect();
    await this.call("POST", "/refresh", {});
  }

  async evaluate(fn, arg) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${source(fn)})(arguments[0])).then(
        (value) => done({ value, undefined: value === undefined }),
        (error) => done({ error: String(error) + "\\n" + (error && error.stack || "") }));`;
    const result = await this.call("POST", "/execute/async", { script, args: [arg ?? null] });
    if (result.error) throw new Error(`webkit: in the page: ${result.error}`);
    return result.undefined ? undefined : result.value;
  }

  // The window's outer size is set; the page's own size is what counts, so
  // the difference (the toolbar) is added and the size set again. The page
  // takes its new size a moment after the window (longer on busy cores):
  // the difference is taken once the page's size has moved and settled, or
  // after two seconds.
  async setViewport({ width, height }) {
    const inner = async () => (await this.evaluate(() => [window.innerWidth, window.innerHeight])).join("×");
    const wanted = `${width}×${height}`;
    let outer = { width, height };
    let now = await inner();
    for (let attempt = 0; attempt < 4; attempt++) {
      const before = now;
      await this.call("POST", "/window/rect", outer);
      now = await inner();
      for (const deadline = performance.now() + 2000; now !== wanted && performance.now() < deadline;) {
        await sleep(100);
        const next = await inner();
        const settled = next === now && next !== before;
        now = next;
        if (settled) break;
      }
      if (now === wanted) return;
      const [w, h] = now.split("×").map(Number);
      outer = { width: outer.width + width - w, height: outer.height + height - h };
    }
    throw new Error(`webkit: the page is ${now}, not ${wanted}`);
  }

  // WebKit's screenshots end at the window's edge: for the whole page the
  // window is made as tall as the page for the moment.
  async screenshot(path, { fullPage = false } = {}) {
    const size = await this.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));
    const tall = fullPage ? await this.evaluate(() => document.documentElement.scrollHeight) : size.height;
    if (tall > size.height) await this.setViewport({ width: size.width, height: tall });
    try {
      writeFileSync(path, Buffer.from(await this.call("GET", "/screenshot"), "base64"));
    } finally {
      if (tall > size.height) await this.setViewport(size);
    }
  }

  async close() {
    try {
      await this.call("DELETE", "", undefined);
    } catch {
      // the browser is gone already
    }
    await stop(this.driver);
    endGroup(this.driver);
  }
}

async function launchWebKit() {
  const binary = process.env.CINDRA_MINIBROWSER || MINIBROWSER;
  if (!findOnPath("WebKitWebDriver")) throw new Error("WebKitWebDriver not found: install Debian's webkit2gtk-driver");
  const xvfb = await startXvfb();
  const home = mkdtempSync(join(tmpdir(), "cindra-webkit-"));
  // The MiniBrowser's toolbar would hold its window at 447 px or more: its
  // widgets are made small enough for a phone's 390.
  const config = join(home, "config");
  mkdirSync(join(config, "gtk-3.0"), { recursive: true });
  writeFileSync(join(config, "gtk-3.0", "gtk.css"),
    "* { font-size: 3px; min-width: 0; min-height: 0; padding: 0; margin: 0; }\n");
  const shared = { display: xvfb.display, config, home, binary };
  const pages = new Set();
  return {
    open: async (viewport) => {
      const page = await WebKitPage.open(shared, viewport);
      pages.add(page);
      const close = page.close.bind(page);
      page.close = async () => { pages.delete(page); await close(); };
      return page;
    },
    close: async () => {
      for (const page of [...pages]) await page.close();
      await stop(xvfb);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// ---------------------------------------------------------------------------

const LAUNCH = { chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit };

// One engine's browser; `open` makes a page that closePages closes again.
export async function launchEngine(name) {
  const browser = await LAUNCH[name]();
  const pages = new Set();
  const closePages = () => Promise.all([...pages].map((page) => page.close()));
  pageClosers.add(closePages);
  return {
    name,
    async open({ viewport = { width: 1280, height: 800 } } = {}) {
      const page = await browser.open(viewport);
      pages.add(page);
      const close = page.close.bind(page);
      page.close = async () => {
        if (!pages.delete(page)) return;
        await close();
      };
      return page;
    },
    // A page left open would reconnect to the next test's server.
    async closePages() {
      await closePages();
    },
    async close() {
      await closePages();
      pageClosers.delete(closePages);
      await browser.close();
    },
  };
}
