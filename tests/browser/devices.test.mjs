// The selector against a machine whose interfaces change, names that need
// escaping in a URL, and the layout with many sensors on a phone.
//
// Run through tests/browser/run: the tests live in its network namespace
// (eth0 and lan1) and add links of their own there with `ip link`, each
// removed again before the test ends.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { ENGINES, launchEngine } from "./engines.mjs";
import { Front } from "./front.mjs";
import {
  Machine, ORIGIN, PORT, SCREENSHOTS, Server, closePages, discoveredDevices, readDashboard, showStep,
  stopServers, waitForDashboard, waitForHistory, waitForStream, waitForStreamOpen,
  whileDown, withServer,
} from "./harness.mjs";

const TIMEOUT = { timeout: 120000 };


function ip(...args) {
  execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
}

// A veth pair named `first` and `second` (first gets the lower index), for
// the body of a test.
async function withLinks(pairs, body) {
  try {
    for (const [first, second] of pairs) ip("link", "add", second, "type", "veth", "peer", "name", first);
    await body();
  } finally {
    for (const [first] of pairs) {
      try { ip("link", "del", first); } catch { /* gone already */ }
    }
  }
}

// The console's form of a name (the server's consoleText): as it is, or
// quoted with escapes when it holds quotes, backslashes or control bytes.
function consoleForm(name) {
  return /["\\\x00-\x1f\x7f]/.test(name) ? JSON.stringify(name) : name;
}

async function options(page) {
  return page.evaluate(() => [...document.querySelectorAll("#interface-select option")].map((o) => [o.value, o.textContent]));
}

async function waitForOptions(page, want, timeoutMs = 5000) {
  const deadline = performance.now() + timeoutMs;
  let seen;
  while (performance.now() < deadline) {
    seen = await options(page);
    if (JSON.stringify(seen) === JSON.stringify(want)) return;
    await sleep(30);
  }
  throw new Error(`the selector holds ${JSON.stringify(seen)}, not ${JSON.stringify(want)}`);
}

const plain = (names) => names.map((name) => [name, name]);

// Waits until the page's latest history request through `front` is the
// one for `name`.
async function waitForHistoryOf(front, name, timeoutMs = 5000) {
  const want = `/history?dev=${encodeURIComponent(name)}`;
  const asked = () => front.requests.filter((path) => path.split("?")[0] === "/history");
  const deadline = performance.now() + timeoutMs;
  while (asked().at(-1) !== want) {
    if (performance.now() > deadline) throw new Error(`the page asked for ${JSON.stringify(asked())}, not ${want}`);
    await sleep(20);
  }
}

for (const engine of ENGINES) describe(`devices in ${engine}`, () => {
  let browser;
  before(async () => { browser = await launchEngine(engine); });
  after(async () => {
    await stopServers();
    await browser?.close();
  });

  test("names holding # ? % \\ \" spaces and non-ASCII are chosen from the page", TIMEOUT, async () => {
    // Linux names cannot hold '/', ':' or white space, and '%' only as a
    // numbering pattern; the wireless tool's list can hold anything else,
    // and the list from the page's point of view anything at all.
    const kernel = [["a#b", 'q"b\\c'], ["x?y", "café"]];
    const wireless = ["50%", "%41", "Ω?#"];
    await withLinks(kernel, async () => {
      const machine = new Machine();
      writeFileSync(join(machine.iw, "dev.txt"), wireless.map((n, i) => `phy#${i}\n\tInterface ${n}\n`).join(""));
      const server = new Server(machine);
      let front = new Front({ target: PORT });
      try {
        await server.start();
        await front.start();
        const listed = ["eth0", "lan1", "a#b", 'q"b\\c', "x?y", "café", ...wireless];
        assert.deepEqual(await discoveredDevices(listed.length), listed);
        const page = await browser.open();
        await page.goto(front.origin + "/");
        await waitForOptions(page, plain(listed));
        await waitForStreamOpen(page, front, "eth0");
        await waitForHistoryOf(front, "eth0");
        for (const name of listed.slice(2)) {
          await page.select("#interface-select", name);
          await server.waitForLog("Selected interface: " + consoleForm(name));
          await waitForStreamOpen(page, front, name);
          // The lines' history is that interface's, not one named by a
          // part of its name.
          await waitForHistoryOf(front, name);
          assert.equal(await page.text("#interface-name"), name);
        }
        // Each /set/ reached its route (no 404), and every stream was one.
        assert.ok(!server.logMessages().some((m) => m.startsWith("ws upgrade error:")), server.err);
        const errors = await page.errors();
        await page.close();
        await front.stop();
        // Names only another system's list can hold: spaces, a slash-free
        // Windows friendly name.
        front = new Front({ target: PORT });
        await front.start();
        const page2 = await browser.open();
        const spaced = ["Wi-Fi 2", "Ethernet 3 #2 (100%)"];
        front.devices(spaced);
        await page2.goto(front.origin + "/");
        await waitForStreamOpen(page2, front, "Wi-Fi 2");
        await page2.select("#interface-select", spaced[1]);
        await server.waitForLog("Selected interface: " + spaced[1]);
        await waitForStream(front, spaced[1]);
        assert.deepEqual([...errors, ...await page2.errors()], []);
      } finally {
        await closePages();
        await front.stop();
        await server.stop();
        machine.remove();
      }
    });
  });

  test("the selector follows the machine; a choice that goes stays, and shows again when it comes back", TIMEOUT, async () => {
    await withServer(async ({ server, front }) => {
      const page = await browser.open();
      await page.goto(front.origin + "/");
      await waitForOptions(page, plain(["eth0", "lan1", "wlan0"]));
      await waitForStreamOpen(page, front, "eth0");
      await withLinks([["new0", "new1"]], async () => {
        await server.waitForLog("Detected LAN interfaces: [eth0 lan1 new0 new1]");
        // The list is looked at again when the user comes to the selector,
        // a second after the page's last look (its first sample's).
        await sleep(1000);
        await page.focus("#interface-select");
        await waitForOptions(page, plain(["eth0", "lan1", "new0", "new1", "wlan0"]));
        assert.equal(await page.value("#interface-select"), "eth0", "the choice stays");
        await page.select("#interface-select", "new0");
        await server.waitForLog("Selected interface: new0");
        await waitForStream(front, "new0");

        ip("link", "del", "new0");
        await server.waitForLog("Detected LAN interfaces: [eth0 lan1]");
        await page.blur();
        await sleep(1000);  // one look a second at most
        await page.focus("#interface-select");
        await waitForOptions(page, [...plain(["eth0", "lan1", "wlan0"]), ["new0", "new0 (gone)"]]);
        assert.equal(await page.value("#interface-select"), "new0");

        ip("link", "add", "new1", "type", "veth", "peer", "name", "new0");
        await server.waitForLog("Detected LAN interfaces: [eth0 lan1 new0 new1]");
        await page.blur();
        await sleep(1000);
        await page.focus("#interface-select");
        await waitForOptions(page, plain(["eth0", "lan1", "new0", "new1", "wlan0"]));
        assert.equal(await page.value("#interface-select"), "new0");
      });
      const selections = server.logMessages().filter((m) => m.startsWith("Selected interface:"));
      assert.deepEqual(selections, ["Selected interface: new0"]);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a sample whose list generation changed makes the page look at /devices again", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const page = await browser.open();
      let lists = [["eth0", "lan1"]];
      const asked = [];
      front.route(/^\/devices$/, () => {
        asked.push(performance.now());
        return { status: 200, type: "application/json; charset=utf-8", body: JSON.stringify(lists.at(-1)) };
      });
      const stream = front.standInStream();
      await page.goto(front.origin + "/");
      const socket = await stream.socket(1);
      await waitForOptions(page, plain(["eth0", "lan1"]));
      const sample = (devices) => JSON.stringify({ cpu_percent: 1, temps: {}, wifi_clients: {}, ...(devices === undefined ? {} : { devices }) });
      const settle = async () => { await sleep(1200); return asked.length; };
      assert.equal(asked.length, 1, "the load's look");
      socket.send(sample(undefined));
      assert.equal(await settle(), 1, "a plain record changes nothing");
      lists.push(["eth0", "lan1", "wlan0"]);
      socket.send(sample(7));
      await waitForOptions(page, plain(["eth0", "lan1", "wlan0"]));
      assert.equal(await settle(), 2, "the first generation seen: one look");
      socket.send(sample(7));
      assert.equal(await settle(), 2, "the same generation: none");
      lists.push(["lan1", "wlan0"]);
      socket.send(sample(8));
      await waitForOptions(page, [...plain(["lan1", "wlan0"]), ["eth0", "eth0 (gone)"]]);
      assert.equal(await settle(), 3);
      assert.equal(await page.value("#interface-select"), "eth0", "the choice stays, though gone");
      assert.equal(stream.sockets.length, 1, "the stream stays open");
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("a page opened before any interface exists takes the first that comes without changing the selection", TIMEOUT, async () => {
    await withServer(async ({ front }) => {
      const page = await browser.open();
      let list = [];
      front.route(/^\/devices$/, () => ({ status: 200, type: "application/json; charset=utf-8", body: JSON.stringify(list) }));
      const selections = [];
      front.route(/^\/set\//, (request) => {
        selections.push(request.url);
        return { status: 200, type: "text/plain", body: "" };
      });
      const stream = front.standInStream();
      await page.goto(front.origin + "/");
      const socket = await stream.socket(1);
      await waitForOptions(page, []);
      // The machine's interfaces come up; the next sample says the list changed.
      list = ["eth0", "lan1"];
      socket.send(JSON.stringify({ cpu_percent: 1, temps: {}, wifi_clients: {}, devices: 3 }));
      await waitForOptions(page, plain(["eth0", "lan1"]));
      await stream.socket(2);
      assert.equal(await page.text("#interface-name"), "eth0");
      assert.deepEqual(selections, [], "the page's own take is no one's selection");
      // The user's pick is.
      await page.select("#interface-select", "lan1");
      await stream.socket(3);
      for (const deadline = performance.now() + 5000; !selections.includes("/set/lan1") && performance.now() < deadline;) {
        await sleep(20);
      }
      assert.deepEqual(selections, ["/set/lan1"]);
      assert.deepEqual(await page.errors(), []);
    });
  });

  test("after a restart the page keeps its choice when it is still there, else takes the first", TIMEOUT, async () => {
    const machine = new Machine();
    let server = new Server(machine);
    const front = new Front({ target: PORT });
    try {
      await withLinks([["new0", "new1"]], async () => {
        await server.start();
        await front.start();
        const page = await browser.open();
        await page.goto(front.origin + "/");
        await waitForOptions(page, plain(["eth0", "lan1", "new0", "new1", "wlan0"]));
        await waitForStreamOpen(page, front, "eth0");
        await page.select("#interface-select", "new1");
        await waitForStream(front, "new1");

        // Restarted: the service selects its first interface, the page says new1.
        await server.stop();
        await waitForDashboard(page, (s) => s.state === "reconnecting…", { what: "the lost stream" });
        server = new Server(machine);
        await server.start();
        await waitForStream(front, "new1", 8000);
        await waitForDashboard(page, (s) => s.state === "live", { what: "the stream back" });

        // Restarted without it: the first, as on load.
        await server.stop();
        ip("link", "del", "new0");
        server = new Server(machine);
        await server.start();
        await waitForStream(front, "eth0", 8000);
        await waitForOptions(page, plain(["eth0", "lan1", "wlan0"]));
        assert.equal(await page.value("#interface-select"), "eth0");
        // The page's stream names its choice; the service's selection stays.
        assert.deepEqual(server.logMessages().filter((m) => m.startsWith("Selected interface:")), [], server.err);
        assert.deepEqual(await page.errors(whileDown(front)), []);
      });
    } finally {
      await closePages();
      await front.stop();
      await server.stop();
      machine.remove();
    }
  });

  test("two pages with different choices each keep their own interface's figures", TIMEOUT, async () => {
    const machine = new Machine();
    writeFileSync(join(machine.iw, "station-wlan0.txt"),
      "Station 02:00:00:00:0a:01 (on wlan0)\n\tsignal:  \t-55 [-56, -57] dBm\n");
    const server = new Server(machine);
    const front = new Front({ target: PORT });
    // eth0 receives some 100 KiB a second and wlan0 some 300 KiB, in small
    // steps as a busy interface's counters move.
    const moving = setInterval(() => {
      machine.advanceNet(10240, 2048, "eth0");
      machine.advanceNet(30720, 6144, "wlan0");
    }, 100);
    const rate = (gauge) => parseFloat(gauge.text);
    const near = (value, want) => Math.abs(value - want) <= want * 0.3;
    const showsEth0 = (s) => s.state === "live" && near(rate(s.rx), 100) && near(rate(s.tx), 20) &&
      s.stations.length === 3 && s.stations.some((station) => station.text.startsWith("aa:bb:cc:00:00:02 \u2014 -42 dBmtx 866.7"));
    const showsWlan0 = (s) => s.state === "live" && near(rate(s.rx), 300) && near(rate(s.tx), 60) &&
      s.stations.length === 1 && s.stations[0].text === "02:00:00:00:0a:01 \u2014 -55 dBm";
    const showsLan1 = (s) => s.state === "live" && rate(s.rx) === 0 && s.stations.length === 0;
    // Every sample `page` shows for `seconds` holds what `shows` says.
    const keeps = async (page, shows, what, seconds = 3) => {
      const until = performance.now() + seconds * 1000;
      while (performance.now() < until) {
        const seen = await readDashboard(page);
        assert.ok(shows(seen), `${what}: ${JSON.stringify(seen)}`);
        await sleep(100);
      }
    };
    try {
      await server.start();
      await front.start();
      const a = await browser.open();
      await a.goto(front.origin + "/");
      await waitForOptions(a, plain(["eth0", "lan1", "wlan0"]));
      await waitForStreamOpen(a, front, "eth0");
      await a.select("#interface-select", "wlan0");
      await server.waitForLog("Selected interface: wlan0");
      await waitForDashboard(a, showsWlan0, { what: "page A on wlan0" });

      // B loads: it shows the first interface, and A keeps its own.
      const b = await browser.open();
      await b.goto(front.origin + "/");
      await waitForDashboard(b, showsEth0, { what: "page B on eth0", timeoutMs: 12000 });
      await keeps(a, showsWlan0, "page A after page B loaded");
      // B picks lan1, which changes the service's selection, not what A shows.
      await b.select("#interface-select", "lan1");
      await server.waitForLog("Selected interface: lan1");
      await waitForDashboard(b, showsLan1, { what: "page B on lan1" });
      await keeps(a, showsWlan0, "page A after page B picked lan1");
      // B picks eth0 again: A still keeps wlan0.
      await b.select("#interface-select", "eth0");
      await waitForDashboard(b, showsEth0, { what: "page B on eth0 again", timeoutMs: 12000 });
      await keeps(a, showsWlan0, "page A after page B picked eth0");
      assert.equal(await a.text("#interface-name"), "wlan0");
      assert.equal(await b.text("#interface-name"), "eth0");
      mkdirSync(SCREENSHOTS, { recursive: true });
      await a.screenshot(join(SCREENSHOTS, `${engine}-two-viewers-a-wlan0.png`));
      await b.screenshot(join(SCREENSHOTS, `${engine}-two-viewers-b-eth0.png`));
      // The sparklines of each come from its own interface's history.
      const history = await (await fetch(ORIGIN + "/history?dev=wlan0")).json();
      assert.ok(history.length > 0 && history.every((r) => r.wifi_clients["02:00:00:00:0a:01"] === -55 || Object.keys(r.wifi_clients).length === 0));
      assert.deepEqual([...await a.errors(), ...await b.errors()], []);
    } finally {
      clearInterval(moving);
      await closePages();
      await front.stop();
      await server.stop();
      machine.remove();
    }
  });

  test("layout at 1280 and 390 px: figures beside narrow bars, long names, stations before 30 sensors", TIMEOUT, async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    const longName = "Intel(R) Wi-Fi 6E AX211 160MHz - Virtual Adapter #2";
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      const machine = new Machine();
      // Thirty sensors, as on a board with many thermal zones.
      for (let i = 0; i < 30; i++) {
        const dir = join(machine.sys, "class", "hwmon", `hwmon${20 + i}`);
        mkdirSync(dir, { recursive: true });
        writeFileSync(join(dir, "name"), `zone${String(i).padStart(2, "0")}\n`);
        writeFileSync(join(dir, "temp1_input"), `${40000 + i * 1000}\n`);
      }
      // The page selects the long name, whose stations the fake tool lists.
      cpSync(join(machine.iw, "station-eth0.txt"), join(machine.iw, `station-${longName}.txt`));
      const server = new Server(machine);
      const front = new Front({ target: PORT });
      try {
        await server.start();
        await front.start();
        const page = await browser.open({ viewport: { width, height } });
        front.devices([longName, "eth0"]);
        // The long name is no interface of this machine, so its own stream
        // would carry no stations: the page's stream is eth0's, which has.
        front.inject(() => {
          const Native = window.WebSocket;
          window.WebSocket = class extends Native {
            constructor(url, ...rest) { super(String(url).replace(/\?dev=.*$/, "?dev=eth0"), ...rest); }
          };
        });
        await page.goto(front.origin + "/");
        await waitForHistory(1);
        // 2.6 % busy: a bar narrower than its figure.
        await showStep(page, () => machine.advanceCPU(26, 974),
          (s) => s.cpu.text === "2.6%" && s.temps.length >= 30 && s.stations.length > 0,
          { what: "a sample with narrow bars and 30 sensors" });
        await sleep(600);  // the bars' width transition
        const look = await page.evaluate(() => {
          const figures = [...document.querySelectorAll(".progress-bar")].map((bar) => {
            const range = document.createRange();
            range.selectNodeContents(bar);
            const text = range.getBoundingClientRect();
            const track = bar.parentElement.getBoundingClientRect();
            return { id: bar.id, text: bar.textContent, left: text.left, right: text.right, trackLeft: track.left, trackRight: track.right, bar: bar.getBoundingClientRect().width };
          });
          const name = document.getElementById("interface-name");
          const rect = (id) => document.getElementById(id).getBoundingClientRect();
          return {
            figures,
            name: { text: name.textContent, scroll: name.scrollWidth, client: name.clientWidth, right: name.getBoundingClientRect().right },
            stations: rect("clients-card").top,
            firstSensor: document.querySelector("#temps-list li").getBoundingClientRect().top,
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            // What reaches past the window's right edge, when something does.
            past: [...document.querySelectorAll("body *")].filter((e) => e.getBoundingClientRect().right > window.innerWidth || e.scrollWidth > e.clientWidth + 1)
              .slice(0, 5).map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className} right ${e.getBoundingClientRect().right} scroll ${e.scrollWidth}/${e.clientWidth}`),
          };
        });
        for (const figure of look.figures) {
          assert.ok(figure.left >= figure.trackLeft && figure.right <= figure.trackRight,
            `${width}px: ${figure.id}'s "${figure.text}" lies inside its track (${JSON.stringify(figure)})`);
        }
        const cpu = look.figures.find((f) => f.id === "cpu-bar");
        assert.ok(cpu.bar < cpu.right - cpu.left, `${width}px: the cpu bar is narrower than its figure, which still shows whole`);
        assert.equal(look.name.text, longName);
        assert.ok(look.name.scroll <= look.name.client && look.name.right <= width, `${width}px: the long name wraps, not cut`);
        assert.ok(look.overflow <= 0, `${width}px: no sideways scrolling (${look.overflow}px: ${look.past.join(", ")})`);
        if (width < 768) {
          assert.ok(look.stations < height, `390px: the stations card starts on the first screen (${look.stations}px)`);
          assert.ok(look.stations < look.firstSensor, "390px: the stations come before the sensors");
        }
        await page.screenshot(join(SCREENSHOTS, `${engine}-devices-${width}x${height}.png`));
        await page.screenshot(join(SCREENSHOTS, `${engine}-devices-${width}x${height}-full.png`), { fullPage: true });
        assert.deepEqual(await page.errors(), []);
      } finally {
        await closePages();
        await front.stop();
        await server.stop();
        machine.remove();
      }
    }
  });
});
