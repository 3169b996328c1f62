"""Misbehaving clients, running out of descriptors, streams under churn:
the service keeps serving its honest clients and its memory stays bounded."""

import json
import os
import random
import re
import resource
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import EMULATOR, PORT, SANITIZED, SLOW, WebSocket, ws_request

# A thousand connections under emulation would measure qemu, not cindra.
native_only = pytest.mark.skipif(bool(EMULATOR), reason="load test runs on native builds")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def raise_own_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, n), hard), hard))


def server_limit(n):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def connect():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(("127.0.0.1", PORT))
    return s


MIB = 1024  # in KiB, as resident_kib counts


def report(attack, idle, peak, after, worst):
    """The figures of one attack, for the record (pytest -s shows them)."""
    print(f"\n[figures] {attack}: resident {idle} KiB idle, {peak} KiB at most during, "
          f"{after} KiB after; honest client's worst latency {worst * 1000:.1f} ms")


def cap_lines(app):
    return [m for m in app.log_messages() if "the most kept at once" in m]


class Honest:
    """An honest client asking for /devices ten times a second while an
    attack runs; every answer must come, and the slowest is kept."""

    def __init__(self, app, expected=None):
        self.app = app
        self.expected = expected
        self.latencies = []
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                status, _, body = self.app.get("/devices")
                if status != 200 or (self.expected is not None and
                                     json.loads(body) != self.expected):
                    self.failures.append((status, body))
            except OSError as e:
                self.failures.append(e)
            self.latencies.append(time.monotonic() - start)
            self.stop.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=30)

    @property
    def worst(self):
        return max(self.latencies, default=0.0)

    def check(self, timed=True):
        """Every answer came; and, for a test that measures (`timed`), none
        took long."""
        assert self.latencies and not self.failures, self.failures
        if not timed:
            return
        # Generous: the honest client waits behind the attack only for
        # moments; the sanitizer and emulated builds run slower.
        slack = SLOW * (4.0 if SANITIZED else 1.0)
        assert self.worst < 1.0 * slack, self.latencies


def idle_resident(app):
    """Resident size once start-up is over (the first sample is out) and the
    first answers are out."""
    app.wait_for_samples()
    for _ in range(3):
        app.get("/devices")
    return resident_kib(app.process.pid)


def wait_back_to(app, idle, margin_kib, timeout=10.0):
    """Resident size once an attack has left: the first reading within
    `margin_kib` of idle, or the last one after `timeout` seconds. The
    sanitizers' allocators keep freed memory in quarantine, so under them it
    does not come back: one reading, for the record."""
    now = resident_kib(app.process.pid)
    if SANITIZED:
        return now
    deadline = time.monotonic() + timeout * SLOW
    while now - idle >= margin_kib and time.monotonic() < deadline:
        time.sleep(0.25)
        now = resident_kib(app.process.pid)
    return now


def stalled_crowd(app, count, data):
    """`count` connections that each send `data` (as much as the kernel
    takes) and then stall; returns them and the largest resident size seen
    while they come and in the seconds after."""
    held = []
    peak = 0
    for i in range(count):
        if i % 100 == 0:
            peak = max(peak, resident_kib(app.process.pid))
        s = connect()
        s.setblocking(False)
        try:
            view = memoryview(data)
            while view:
                view = view[s.send(view):]
        except OSError:
            pass  # refused and closed, or the kernel's buffers are full
        held.append(s)
    for _ in range(int(4 * SLOW)):
        peak = max(peak, resident_kib(app.process.pid))
        time.sleep(0.25)
    return held, peak


def read_all(s):
    """Everything until the server closes (or resets) the connection."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


@native_only
@pytest.mark.long
@pytest.mark.alone
def test_hostile_crowd(cindra, netns, tools):
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev("phy#0\n\tInterface wlan0\n")
    raise_own_limit(4096)
    app = cindra(preexec=server_limit(4096), env={"CINDRA_MODE": "release"})
    pid = app.process.pid
    rss_start = resident_kib(pid)
    stop = threading.Event()
    held = []
    errors = []

    # 300 request heads sent one byte a second.
    slow = [connect() for _ in range(300)]
    held += slow
    # 200 streams that never read; tiny receive buffers fill at once.
    for _ in range(200):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.settimeout(10)
        s.connect(("127.0.0.1", PORT))
        s.sendall(ws_request())
        held.append(s)
    # 100 streams whose clients keep sending frames and pings.
    chatty = [WebSocket() for _ in range(100)]
    # 150 oversized heads, 150 connections of garbage.
    for i in range(300):
        s = connect()
        if i % 2:
            s.sendall(b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n")
        else:
            s.sendall(bytes(random.getrandbits(8) for _ in range(512)) + b"\r\n\r\n")
        held.append(s)

    def drip():
        head = b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 200
        for i in range(len(head)):
            if stop.is_set():
                return
            for s in slow:
                try:
                    s.send(head[i:i + 1])
                except OSError:
                    pass
            stop.wait(1.0)

    def chatter():
        while not stop.is_set():
            for ws in chatty:
                try:
                    ws.send_frame(0x9, b"ping")
                    ws.send_frame(0x1, b"hello")
                except OSError:
                    pass
            stop.wait(0.2)

    def churn():
        while not stop.is_set():
            try:
                connect().close()
            except OSError as e:
                errors.append(e)

    workers = [threading.Thread(target=f, daemon=True) for f in (drip, chatter, churn, churn)]
    for w in workers:
        w.start()
    try:
        honest = WebSocket()
        arrivals = []
        latencies = []
        deadline = time.monotonic() + 12
        while time.monotonic() < deadline:
            start = time.monotonic()
            status, _, body = app.get("/devices")
            latencies.append(time.monotonic() - start)
            assert (status, json.loads(body)) == (200, ["eth0", "wlan0", "wlan0"])
            arrivals.append(honest.message()[1])
        honest.close()
    finally:
        stop.set()
        for w in workers:
            w.join(timeout=5)
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    # The sanitizer builds run several times slower; they are here to watch
    # for races and memory faults under the crowd, not for latency.
    slack = SLOW * (4.0 if SANITIZED else 1.0)
    assert len(arrivals) >= 8 / (2 if SANITIZED else 1)
    assert max(gaps) < 2.0 * slack, gaps
    assert max(latencies) < 1.0 * slack, latencies
    rss_end = resident_kib(pid)
    # About 1,000 connections held open: a few KiB each, not megabytes. The
    # sanitizer builds keep freed memory in quarantine, so only plain builds
    # are held to it.
    if not SANITIZED:
        assert rss_end - rss_start < 32 * 1024, (rss_start, rss_end)
    assert app.process.poll() is None
    for s in held:
        s.close()
    for ws in chatty:
        ws.close()


@native_only
@pytest.mark.long
@pytest.mark.alone
def test_out_of_descriptors(cindra, netns, tools):
    """More clients than descriptors: connections are capped below the
    limit, so the open stream keeps its real data and the listener never runs
    out; a newcomer is served while the silent crowd makes room for it, and
    once the crowd leaves, new connections are served again."""
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev("phy#0\n\tInterface wlan0\n")
    tools.station_dump("wlan0", "Station 02:00:00:00:00:01 (on wlan0)\n\tsignal:  \t-50 dBm\n")
    raise_own_limit(1024)
    app = cindra(preexec=server_limit(256))
    idle = resident_kib(app.process.pid)
    assert app.get("/set/wlan0")[2] == b"OK"
    ws = WebSocket()
    # The station monitor's first pass for wlan0, before the crowd comes.
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline and not json.loads(ws.message()[0])["wifi_clients"]:
        pass
    crowd = []
    for _ in range(400):
        try:
            crowd.append(connect())
        except OSError:
            break
    # The cap is logged once for the whole crowd, and nothing runs short.
    assert app.wait_for(lambda: cap_lines(app)), app.stderr()
    # A newcomer is served (the silent ones make room for it, the stream
    # never), and the stream goes on with real samples while the crowd waits.
    start = time.monotonic()
    late = connect()
    late.sendall(b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert late.recv(4096).startswith(b"HTTP/1.1 200 OK")
    worst = time.monotonic() - start
    samples = []
    # Long enough for two passes of the station monitor, each running `iw`
    # (every fourth second on any build), and short of the ten seconds after
    # which the silent crowd is closed and another episode at the cap begins.
    deadline = time.monotonic() + 9
    while time.monotonic() < deadline:
        samples.append(json.loads(ws.message()[0]))
    assert samples
    for sample in samples:
        assert sample["ram_total"] > 0 and sample["disk_total"] > 0, sample
        assert sample["wifi_clients"] == {"02:00:00:00:00:01": -50}, sample
    peak = resident_kib(app.process.pid)
    # Once the crowd has gone, a new connection is served.
    for s in crowd:
        s.close()
    assert app.get("/devices")[0] == 200
    report("256 descriptors, 400 idle connections", idle, peak,
           resident_kib(app.process.pid), worst)
    ws.close()
    late.close()
    assert app.process.poll() is None
    messages = app.log_messages()
    assert len(cap_lines(app)) == 1, messages
    assert not [m for m in messages if m.startswith("http: Accept error:")], messages
    assert app.wait_for(lambda: "http: below the connection cap again after" in app.stderr())


def test_streams_while_selection_changes(cindra, netns, tools):
    """Several streams sample at once while /set flips the selection and the
    station monitor publishes; the sanitizer builds watch for races."""
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev("phy#0\n\tInterface wlan0\n")
    tools.station_dump("wlan0", "Station 02:00:00:00:00:01 (on wlan0)\n\tsignal:  \t-50 dBm\n")
    app = cindra()
    streams = [WebSocket() for _ in range(6)]
    stop = threading.Event()

    def flip():
        names = ["wlan0", "eth0", "lo", "wlan0", "nothing"]
        i = 0
        while not stop.is_set():
            app.get("/set/" + names[i % len(names)])
            i += 1
            stop.wait(0.05)

    flipper = threading.Thread(target=flip, daemon=True)
    flipper.start()
    try:
        for _ in range(5):
            for ws in streams:
                sample = json.loads(ws.message()[0])
                assert len(sample) == 14
    finally:
        stop.set()
        flipper.join(timeout=5)
        for ws in streams:
            ws.close()


CHUNKED_POST = b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("attack, start, endless", [
    ("chunk extension", CHUNKED_POST + b"5;x=", b"a" * 65536),
    ("trailer lines", CHUNKED_POST + b"0\r\n", b"X-Trailer: " + b"t" * 65521 + b"\r\n"),
    ("chunk data", CHUNKED_POST, b"ffff\r\n" + b"d" * 65535 + b"\r\n"),
], ids=["extension", "trailers", "data"])
@pytest.mark.alone
def test_endless_chunked_parts(cindra, tools, attack, start, endless):
    """A chunked body whose extension, trailers or data never end is cut off
    at a few KiB: 413, closed, nothing stored."""
    tools.iw_dev("")
    app = cindra(env={"CINDRA_MODE": "release"})
    idle = idle_resident(app)
    s = connect()
    s.sendall(start)
    peak = idle
    sent = 0
    with Honest(app, []) as honest:
        try:
            while sent < 256 * 1024 * 1024:
                s.sendall(endless)
                sent += len(endless)
                peak = max(peak, resident_kib(app.process.pid))
        except OSError:
            pass
        answer = read_all(s)
        # The honest client goes on for a moment after the close.
        time.sleep(0.5)
    s.close()
    peak = max(peak, resident_kib(app.process.pid))
    report(attack, idle, peak, resident_kib(app.process.pid), honest.worst)
    honest.check()
    # The server gave up long before the client did.
    assert sent < 8 * 1024 * 1024
    assert answer == b"" or answer.startswith(b"HTTP/1.1 413 "), answer
    if not SANITIZED:
        assert peak - idle < 8 * MIB, (idle, peak)


@native_only
@pytest.mark.parametrize("length, sent", [(1048576, 1048576), (4000, 3000)],
                         ids=["past-the-limit", "within-the-limit"])
@pytest.mark.long
@pytest.mark.alone
def test_stalled_bodies(cindra, tools, length, sent):
    """1,000 connections that send a head and a body and then stall: a body
    past the limit is refused at its head, one within it is held within the
    budget; either way the memory goes back when they leave."""
    tools.iw_dev("")
    raise_own_limit(4096)
    app = cindra(preexec=server_limit(4096), env={"CINDRA_MODE": "release"})
    idle = idle_resident(app)
    head = (b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
            str(length).encode() + b"\r\n\r\n")
    with Honest(app, []) as honest:
        held, peak = stalled_crowd(app, 1000, head + b"b" * sent)
    if length > 4096:
        first = held[0]
        first.setblocking(True)
        first.settimeout(5)
        assert read_all(first).startswith(b"HTTP/1.1 413 ")
    for s in held:
        s.close()
    after = wait_back_to(app, idle, 8 * MIB)
    report(f"1,000 stalled bodies of {sent} bytes", idle, peak, after, honest.worst)
    honest.check()
    if not SANITIZED:
        assert peak - idle < 64 * MIB, (idle, peak)
        assert after - idle < 8 * MIB, (idle, after)


@native_only
@pytest.mark.long
@pytest.mark.alone
def test_stalled_heads(cindra, tools):
    """2,000 connections that each send 65,000 bytes of a head and stall: the
    memory of unfinished requests stays within its budget (the connections
    holding the most are closed), and goes back when the crowd leaves."""
    tools.iw_dev("")
    raise_own_limit(4096)
    app = cindra(preexec=server_limit(4096), env={"CINDRA_MODE": "release"})
    idle = idle_resident(app)
    head = b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
    head += b"p" * (65000 - len(head))
    with Honest(app, []) as honest:
        held, peak = stalled_crowd(app, 2000, head)
        # The crowd stays until the server has read what the kernel holds for
        # it: a sanitized server beside other builds reads it slowly.
        shed = app.wait_for(lambda: any(m.startswith("http: request memory past its budget")
                                        for m in app.log_messages()), timeout=20)
    for s in held:
        s.close()
    after = wait_back_to(app, idle, 8 * MIB)
    report("2,000 stalled 65,000-byte heads", idle, peak, after, honest.worst)
    honest.check()
    assert shed, app.stderr()[-4000:]
    if not SANITIZED:
        assert peak - idle < 64 * MIB, (idle, peak)
        assert after - idle < 8 * MIB, (idle, after)


SMUGGLED = b"GET /set/SMUG HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


@pytest.mark.parametrize("head", [
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n",
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n",
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: x\r\nContent-Length: 0\r\n\r\n",
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
    b"Content-Length: 5\r\n\r\n0\r\n\r\n",
    b"POST /devices HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"GET /devices HTTP/1.1\r\n\r\n",
    b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: y\r\n\r\n",
    b"GET /devices HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
], ids=["xchunked", "identity", "chunked-gzip", "gzip-chunked", "chunked-twice",
        "x-with-length", "length-then-chunked", "chunked-then-length", "chunked-in-1.0",
        "no-host", "two-hosts", "two-hosts-1.0"])
def test_unframeable_requests(cindra, tools, head):
    """A head whose body cannot be told apart from the next request is
    refused (400, closed); the request hidden after it never runs, and
    another client is answered meanwhile."""
    tools.iw_dev("")
    app = cindra()
    with Honest(app, []) as honest:
        s = connect()
        s.sendall(head + SMUGGLED)
        answer = read_all(s)
        s.close()
        # Answers to the other client after the attack's end, too.
        asked = len(honest.latencies)
        assert app.wait_for(lambda: len(honest.latencies) >= asked + 2)
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer
    assert answer.count(b"HTTP/1.1 ") == 1, answer
    assert b"\r\nConnection: close\r\n" in answer
    honest.check(timed=False)
    messages = app.log_messages()
    assert not [m for m in messages if m.startswith("Selected interface:")], messages
    assert not [l for l in app.access_lines() if "SMUG" in l]
    assert not [l for l in app.access_lines() if "POST" in l]


@pytest.mark.parametrize("head, answers", [
    (CHUNKED_POST + b"3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", [404, 200]),
    (b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
     [404, 200]),
    (b"POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", [404, 200]),
    (b"GET /devices HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", [200, 200]),
], ids=["chunked", "chunked-capital", "length", "http10-without-host"])
def test_framed_requests_are_served(cindra, tools, head, answers):
    """The sound forms keep working, and the next request on the connection
    runs after them."""
    tools.iw_dev("")
    app = cindra()
    s = connect()
    s.sendall(head + b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = read_all(s)
    s.close()
    statuses = [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]
    assert statuses == answers, answer


@pytest.mark.alone
def test_reset_clients_are_logged_with_their_address(cindra, tools):
    """Clients that reset right after their request are logged with their
    own address, taken when the connection was accepted."""
    tools.iw_dev("")
    app = cindra()
    with Honest(app, []) as honest:
        for _ in range(50):
            s = connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.sendall(b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.close()  # a reset, not a close
        # A reset may come before its request is read: most are logged.
        app.wait_for(lambda: len(app.access_lines()) >= 50)
    honest.check()
    lines = app.access_lines()
    clients = [line.split("|")[3].strip() for line in lines]
    assert clients and set(clients) == {"127.0.0.1"}, lines
    print(f"\n[figures] 50 reset clients: honest client's worst latency "
          f"{honest.worst * 1000:.1f} ms")


@pytest.mark.long
@pytest.mark.alone
def test_stream_send_queue_is_bounded(cindra, netns, tools):
    """A viewer that never reads fills a bounded send buffer, not megabytes
    of kernel memory; the stream waits on its write meanwhile."""
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    # Many stations make samples large, so the queue fills in seconds.
    stations = "".join(f"Station 02:00:00:00:{i // 256:02x}:{i % 256:02x} (on eth0)\n"
                       f"\tsignal:  \t-{40 + i % 50} dBm\n" for i in range(2000))
    tools.station_dump("eth0", stations)
    app = cindra()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", PORT))
    s.sendall(ws_request())
    app.get("/set/eth0")

    def queued():
        out = subprocess.run(["ss", "-tnH", "state", "established", "sport", f"= :{PORT}"],
                             capture_output=True, text=True, check=True).stdout
        return max((int(line.split()[1]) for line in out.splitlines()), default=0)

    # Full: the queue stops growing while a sample a second is published,
    # each of which would add to it if there were room.
    last = [time.monotonic(), -1]

    def full():
        now, size = time.monotonic(), queued()
        if size != last[1]:
            last[:] = [now, size]
        return size > 0 and now - last[0] >= 2.5

    app.wait_for(full, timeout=10)
    print(f"\n[figures] queued for the viewer: {queued()} bytes")

    # Linux doubles the asked size for its own bookkeeping.
    assert queued() <= 2 * 64 * 1024 + 16 * 1024, queued()
    assert app.get("/devices")[0] == 200
    s.close()


def test_soft_descriptor_limit_is_raised(cindra, tools):
    """The soft limit on open files goes up to the hard one at start."""
    tools.iw_dev("")
    raise_own_limit(1024)
    app = cindra(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 1024)))
    pid = app.process.pid
    with open(f"/proc/{pid}/limits") as limits:
        line = next(l for l in limits if l.startswith("Max open files"))
    assert line.split()[3:5] == ["1024", "1024"], line
    assert not [m for m in app.log_messages() if m.startswith("Open-file limit")]


def refuse_limit_changes():
    """In the child before exec: soft 256, hard 1024, and every change of
    the open-file limit refused with EPERM (setrlimit, and prlimit64 with a
    new limit, which glibc's setrlimit uses); reading it still works, and
    other limits (the sanitizers set some) can change."""
    import ctypes
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 1024))
    libc = ctypes.CDLL(None, use_errno=True)

    def op(code, jt, jf, k):
        return struct.pack("HBBI", code, jt, jf, k)

    load, jump_eq, ret = 0x20, 0x15, 0x06
    allow, eperm = 0x7FFF0000, 0x00050000 | 1
    nofile = resource.RLIMIT_NOFILE
    program = b"".join([
        op(load, 0, 0, 0),             # 0: the call's number
        op(jump_eq, 0, 2, 160),        # 1: setrlimit?
        op(load, 0, 0, 16),            # 2: its resource
        op(jump_eq, 8, 7, nofile),     # 3: open files: refused
        op(jump_eq, 0, 6, 302),        # 4: prlimit64?
        op(load, 0, 0, 24),            # 5: its resource
        op(jump_eq, 0, 4, nofile),     # 6: not open files: allowed
        op(load, 0, 0, 32),            # 7: its new limit, low half
        op(jump_eq, 0, 3, 0),          # 8: set: refused
        op(load, 0, 0, 36),            # 9: high half
        op(jump_eq, 0, 1, 0),          # 10: set: refused
        op(ret, 0, 0, allow),          # 11
        op(ret, 0, 0, eperm),          # 12
    ])
    code = ctypes.create_string_buffer(program)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    filter_ = Program(len(program) // 8, ctypes.addressof(code))
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "no_new_privs")
    if libc.prctl(22, 2, ctypes.byref(filter_), 0, 0) != 0:  # PR_SET_SECCOMP, filter
        raise OSError(ctypes.get_errno(), "seccomp")


@pytest.mark.skipif(bool(EMULATOR) or os.uname().machine != "x86_64",
                    reason="the filter names x86-64 system calls")
def test_refused_limit_raise_is_no_failure(cindra, tools):
    """Under a filter that refuses setrlimit the program says so once and
    serves with the limit it has."""
    tools.iw_dev("")
    raise_own_limit(1024)
    app = cindra(preexec=refuse_limit_changes)
    assert app.get("/devices")[0] == 200
    refused = [m for m in app.log_messages() if m.startswith("Open-file limit")]
    assert refused == ["Open-file limit stays at 256: raising it to 1024 was refused: "
                       "operation not permitted"], app.stderr()
