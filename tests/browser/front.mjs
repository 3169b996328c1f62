// A front between the browser and the real server, the same for every engine:
// the browser opens the page from here, and the front passes each request on
// to cindra unless the test stands in for it.
//
// What a test can do through it, in any engine:
// - answer an HTTP path itself (`route`), e.g. /devices or /history;
// - serve the outside stylesheet from its own origin (`serveStylesheet`);
// - add scripts that run before the page's own (`inject`);
// - see every stream the page opens, with the frames the server sent on it
//   (`sockets`), or stand in for the server's end of them (`standInStream`);
// - hold a stream back for a while before it reaches the server (`delay`).
//
// A stream passed on is a byte pipe after the handshake: the server's own
// frames, Close handshake included, reach the browser unchanged.

import http from "node:http";
import { connect } from "node:net";
import { setTimeout as sleep } from "node:timers/promises";

import { WebSocketServer } from "ws";

// Records what the page's console shows, from before the page's own
// scripts run: the engines whose driver reports no console events read it.
// Besides console.error it sees uncaught errors, rejected promises that no
// one handles and elements that failed to load; what the engine logs on its
// own without an event (a refused stream, a blocked request) it cannot see.
const CONSOLE_RECORDER = `(() => {
  const seen = [];
  Object.defineProperty(window, "__consoleErrors", { value: seen });
  const original = console.error.bind(console);
  // WebKit's stack holds no message: both are kept.
  const described = (error) => String(error) + (error.stack ? "\\n" + error.stack : "");
  const text = (value) => value instanceof Error ? described(value) : typeof value === "string" ? value : (() => {
    try { return JSON.stringify(value); } catch { return String(value); }
  })();
  console.error = (...args) => { seen.push({ text: args.map(text).join(" "), url: location.href }); original(...args); };
  window.addEventListener("error", (event) => {
    const target = event.target;
    if (target && target !== window && (target.href || target.src)) {
      seen.push({ text: "failed to load " + (target.href || target.src), url: target.href || target.src });
    } else {
      seen.push({ text: event.error ? described(event.error) : String(event.message), url: event.filename || location.href });
    }
  }, true);
  window.addEventListener("unhandledrejection", (event) => {
    seen.push({ text: "unhandled rejection: " + text(event.reason), url: location.href });
  });
})();`;

export const FRONT_PORT = 6970;

// The server's end of one stream, for the test to drive: `send` a text frame,
// `close` it cleanly, `drop` the connection without a Close.
class StandInSocket {
  constructor(ws, url) {
    this.ws = ws;
    this.url = url;
    this.frames = [];
  }

  send(text) { this.ws.send(text); }
  close() { this.ws.close(1000); }
  drop() { this.ws.terminate(); }
}

// A stream passed on to the server. `frames` are the server's text frames as
// they went by; `drop` cuts both connections, as a lost network would.
class RelayedSocket {
  constructor(url) {
    this.url = url;
    this.frames = [];
    this.waiters = [];
    this.pending = Buffer.alloc(0);
    this.client = null;
    this.server = null;
  }

  // Reads the server's frames from the bytes it sends (unmasked, possibly
  // fragmented across reads), keeping the payload of each text frame.
  observe(chunk) {
    this.pending = Buffer.concat([this.pending, chunk]);
    for (;;) {
      const b = this.pending;
      if (b.length < 2) return;
      let length = b[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        offset = 10;
      }
      if (b[1] & 0x80) offset += 4;
      if (b.length < offset + length) return;
      const opcode = b[0] & 0x0f;
      if (opcode === 1) this.frames.push(b.subarray(offset, offset + length).toString("utf8"));
      this.pending = b.subarray(offset + length);
      for (const waiter of this.waiters.splice(0)) waiter();
    }
  }

  drop() {
    this.client?.destroy();
    this.server?.destroy();
  }
}

export class Front {
  constructor({ port = FRONT_PORT, target }) {
    this.port = port;
    this.target = target;
    this.origin = `http://127.0.0.1:${port}`;
    this.routes = [];
    this.scripts = [CONSOLE_RECORDER];
    this.stylesheet = null;
    this.standIn = false;
    this.delays = [];
    this.sockets = [];
    this.requests = [];
    this.responses = [];
    this.waiters = [];
    this.wss = new WebSocketServer({ noServer: true });
    this.open = new Set();
  }

  async start() {
    this.http = http.createServer((request, response) => this.answer(request, response));
    this.http.on("upgrade", (request, socket, head) => this.upgrade(request, socket, head));
    this.http.on("connection", (socket) => {
      this.open.add(socket);
      socket.once("close", () => this.open.delete(socket));
    });
    await new Promise((done, fail) => {
      this.http.once("error", fail);
      this.http.listen(this.port, "127.0.0.1", done);
    });
    return this;
  }

  async stop() {
    for (const socket of this.sockets) socket.drop?.();
    for (const socket of this.open) socket.destroy();
    for (const client of this.wss.clients) client.terminate();
    await new Promise((done) => this.http.close(done));
  }

  // Answers requests whose path and query match `pattern` with what
  // `answer(request)` returns: { status, type, body }, or nothing to pass
  // the request on.
  route(pattern, answer) {
    this.routes.unshift({ pattern, answer });
  }

  // Answers the page's /history (any interface) with `records`.
  history(records = []) {
    this.route(/^\/history(\?.*)?$/, () => ({ status: 200, type: "application/json; charset=utf-8", body: JSON.stringify(records) }));
  }

  // Answers /devices with `names`.
  devices(names) {
    this.route(/^\/devices$/, () => ({ status: 200, type: "application/json; charset=utf-8", body: JSON.stringify(names) }));
  }

  // A script that runs in the page before its own, as a function's source.
  inject(fn) {
    this.scripts.push(`(${fn})();`);
  }

  // The page's stylesheet link then points here, where `body` is served with
  // the headers a CDN sends; the link's integrity hash stays as written.
  serveStylesheet(url, body) {
    this.stylesheet = { url, path: new URL(url).pathname, body };
  }

  // Every stream the page opens from now on is answered here; the history
  // the page asks for is empty unless the test routes it. `socket(n)` waits
  // for the page's n-th stream (1 is the first).
  standInStream() {
    this.standIn = true;
    this.history();
    return { sockets: this.sockets, socket: (n, timeoutMs) => this.socket(n, timeoutMs) };
  }

  // The page's n-th stream reaches the server `ms` later than it asked.
  delay(n, ms) {
    this.delays[n - 1] = ms;
  }

  async socket(n, timeoutMs = 10000) {
    const deadline = performance.now() + timeoutMs;
    while (this.sockets.length < n) {
      const left = deadline - performance.now();
      if (left <= 0) throw new Error(`the page opened ${this.sockets.length} streams, not ${n}`);
      await Promise.race([new Promise((done) => this.waiters.push(done)), sleep(left)]);
    }
    return this.sockets[n - 1];
  }

  streamURL(path) {
    return `ws://127.0.0.1:${this.port}${path}`;
  }

  async answer(request, response) {
    const path = request.url;
    this.requests.push(path);
    for (const { pattern, answer } of this.routes) {
      if (!pattern.test(path)) continue;
      const reply = await answer(request);
      if (!reply) break;
      response.writeHead(reply.status, { "content-type": reply.type, "cache-control": "no-store" });
      response.end(reply.body);
      return;
    }
    if (this.stylesheet && path === this.stylesheet.path) {
      response.writeHead(200, { "content-type": "text/css", "access-control-allow-origin": "*" });
      response.end(this.stylesheet.body);
      return;
    }
    const upstream = http.request({
      host: "127.0.0.1", port: this.target, method: request.method, path, headers: request.headers,
    }, (answer) => {
      const chunks = [];
      answer.on("data", (chunk) => chunks.push(chunk));
      answer.on("end", () => {
        let body = Buffer.concat(chunks);
        const headers = { ...answer.headers };
        if (path === "/" && (answer.headers["content-type"] || "").startsWith("text/html")) {
          body = Buffer.from(this.rewrite(body.toString("utf8")));
          headers["content-length"] = String(body.length);
        }
        this.responses.push({ path, status: answer.statusCode, body: body.toString("utf8") });
        response.writeHead(answer.statusCode, headers);
        response.end(body);
      });
      answer.on("error", () => response.destroy());
    });
    // The server is down: the browser sees the connection fail, as it would
    // without the front.
    upstream.on("error", () => response.destroy());
    request.pipe(upstream);
  }

  rewrite(page) {
    let out = page.replace("<head>", `<head><script>${this.scripts.join("\n")}</script>`);
    if (this.stylesheet) out = out.replace(this.stylesheet.url, `${this.origin}${this.stylesheet.path}`);
    return out;
  }

  async upgrade(request, socket, head) {
    const url = this.streamURL(request.url);
    const n = this.sockets.length + 1;
    if (this.standIn) {
      this.wss.handleUpgrade(request, socket, head, (ws) => {
        this.sockets.push(new StandInSocket(ws, url));
        for (const waiter of this.waiters.splice(0)) waiter();
      });
      return;
    }
    const relayed = new RelayedSocket(url);
    relayed.client = socket;
    this.sockets.push(relayed);
    for (const waiter of this.waiters.splice(0)) waiter();
    if (this.delays[n - 1]) await sleep(this.delays[n - 1]);
    if (socket.destroyed) return;
    const server = connect({ host: "127.0.0.1", port: this.target });
    relayed.server = server;
    server.once("connect", () => {
      const lines = [`${request.method} ${request.url} HTTP/${request.httpVersion}`];
      for (let i = 0; i < request.rawHeaders.length; i += 2) lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
      server.write(lines.join("\r\n") + "\r\n\r\n");
      if (head.length) server.write(head);
      // The handshake's answer, then frames: the frames start after the
      // blank line that ends the answer's head.
      let answered = false;
      let early = Buffer.alloc(0);
      server.on("data", (chunk) => {
        if (answered) {
          relayed.observe(chunk);
          return;
        }
        early = Buffer.concat([early, chunk]);
        const end = early.indexOf("\r\n\r\n");
        if (end >= 0) {
          answered = true;
          relayed.observe(early.subarray(end + 4));
        }
      });
      server.pipe(socket);
      socket.pipe(server);
    });
    // A reset from either end is passed on as a reset, as the browser would
    // see it without the front.
    server.on("error", (error) => (error.code === "ECONNRESET" ? socket.resetAndDestroy() : socket.destroy()));
    socket.on("error", (error) => (error.code === "ECONNRESET" ? server.resetAndDestroy() : server.destroy()));
    server.on("close", () => socket.end());
    socket.on("close", () => server.end());
  }
}
