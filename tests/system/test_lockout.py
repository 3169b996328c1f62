"""Nobody locks anyone out: the time limits on what a connection waits for,
room at the connection cap, a share per peer, a fair turn under pipelining,
and memory counted where it is held, each under the attack that broke it.

Attackers on the LAN are sockets bound to addresses of a veth pair in the
test's own namespace; the honest client asks for /devices from loopback ten
times a second on fresh connections."""

import multiprocessing
import os
import re
import select
import selectors
import socket
import subprocess
import threading
import time

import pytest

from conftest import EMULATOR, PORT, SANITIZED, SLOW, WebSocket, run, ws_request
from test_hostile import (MIB, Honest, idle_resident, raise_own_limit, read_all, report,
                          resident_kib, server_limit, wait_back_to)

native_only = pytest.mark.skipif(bool(EMULATOR), reason="load test runs on native builds")

SERVER = "10.9.0.1"
SERVER_V6 = "fd00:9::1"


def client_address(i):
    return f"10.9.{1 + i // 250}.{1 + i % 250}"


@pytest.fixture
def peers(netns):
    """A veth pair: the server's address on one end and `count` client
    addresses on the other (call it with the count)."""
    netns.add_pair("lana", "lanb")
    run("ip", "addr", "add", f"{SERVER}/16", "dev", "lana")
    run("ip", "link", "set", "lana", "up")
    run("ip", "link", "set", "lanb", "up")

    def add(count):
        script = "".join(f"addr add {client_address(i)}/16 dev lanb\n" for i in range(count))
        subprocess.run(["ip", "-batch", "-"], input=script, text=True, check=True)
        return [client_address(i) for i in range(count)]

    return add


def open_from(address, data=b"", blocking=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((address, 0))
    if blocking:
        s.settimeout(10 * SLOW)
        s.connect((SERVER, PORT))
        if data:
            s.sendall(data)
    else:
        s.setblocking(False)
        try:
            s.connect((SERVER, PORT))
        except BlockingIOError:
            pass
    return s


def connected(sockets, timeout=10.0):
    """Waits until each of the non-blocking `sockets` is connected (or has
    failed to), within `timeout` (scaled) seconds for all."""
    poller = select.poll()
    waiting = {}
    for s in sockets:
        poller.register(s, select.POLLOUT)
        waiting[s.fileno()] = s
    deadline = time.monotonic() + timeout * SLOW
    while waiting and time.monotonic() < deadline:
        for fd, _ in poller.poll(100):
            poller.unregister(fd)
            waiting.pop(fd, None)


def server_connections():
    """The server's end of each connection not yet closed, in any state."""
    out = subprocess.run(["ss", "-tnH", "state", "all", "sport", f"= :{PORT}"],
                         capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if not line.startswith(("LISTEN", "TIME-WAIT"))]


def served_once_room_is_back(address, timeout=10.0):
    """A connection from `address` served /devices, tried until the server
    has counted the closes that gave the address room again; the socket, or
    None when none was served within `timeout` (scaled) seconds."""
    request = f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\n\r\n".encode()
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        s = open_from(address, request)
        try:
            if s.recv(65536).startswith(b"HTTP/1.1 200 "):
                return s
        except OSError:
            pass  # closed for the full share: not yet
        s.close()
        time.sleep(0.05)
    return None


def closed_by_server(s, timeout):
    """True when the server closes (or resets) `s` within `timeout` seconds,
    whatever it sent before."""
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def limit_lines(app):
    return [m for m in app.log_messages() if m.startswith("http: closing ")]


@pytest.mark.slow
@pytest.mark.long
def test_time_limits(cindra, tools):
    """No first byte in 10 s, no complete head 30 s after the first byte, a
    kept-alive connection idle for 60 s, an answer that makes no progress for
    30 s: each closed, each limit logged once; a stream that reads goes on."""
    tools.iw_dev("")
    app = cindra(env={"CINDRA_MODE": "release"})
    start = time.monotonic()
    silent = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(3)]
    # A head that keeps coming, one byte every few seconds, never ending.
    dripping = socket.create_connection(("127.0.0.1", PORT))
    dripping.sendall(b"GET /devices HTTP/1.1\r\n")
    # A kept-alive connection after one answer.
    kept = socket.create_connection(("127.0.0.1", PORT))
    kept.sendall(b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert kept.recv(65536).startswith(b"HTTP/1.1 200 ")
    # A client that pipelines requests and never reads: its answers fill
    # both sockets' buffers and then make no progress.
    stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", PORT))
    stuck.setblocking(False)
    pipelined = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2000
    sent = 0
    deadline = time.monotonic() + 5 * SLOW
    while sent < len(pipelined) and time.monotonic() < deadline:
        try:
            sent += stuck.send(pipelined[sent:])
        except BlockingIOError:
            time.sleep(0.05)
    ws = WebSocket()
    ended = {}
    stop = threading.Event()

    def watch(name, s):
        if closed_by_server(s, 90):
            ended[name] = time.monotonic() - start

    def watch_log(name, line):
        # Reading would be progress: the stuck one is seen in the log.
        if app.wait_for(lambda: line in app.log_messages(), timeout=90 / SLOW):
            ended[name] = time.monotonic() - start

    def drip():
        while not stop.is_set():
            try:
                dripping.send(b"X")
            except OSError:
                return
            stop.wait(3)

    watchers = [threading.Thread(target=watch, args=(n, s), daemon=True)
                for n, s in (("silent", silent[0]), ("dripping", dripping), ("kept", kept))]
    watchers.append(threading.Thread(target=watch_log, daemon=True, args=(
        "stuck", "http: closing connections whose answer made no progress for 30s")))
    for w in watchers + [threading.Thread(target=drip, daemon=True)]:
        w.start()
    # The stream reads for longer than every limit.
    messages = 0
    while time.monotonic() - start < 66:
        ws.message()
        messages += 1
    stop.set()
    for w in watchers:
        w.join(timeout=30)
    print(f"\n[figures] closed after (s): {ended}; stream messages {messages}")
    # Which limit closed each; the bounds leave room for the one-second
    # sweep and a slow build.
    slack = 3 * SLOW
    assert 10 <= ended["silent"] < 10 + slack, ended
    assert 30 <= ended["dripping"] < 30 + slack, ended
    assert 60 <= ended["kept"] < 60 + slack, ended
    assert 30 <= ended["stuck"] < 30 + 5 + slack, ended
    assert messages >= 50 / SLOW
    lines = limit_lines(app)
    assert sorted(lines) == sorted([
        "http: closing connections that sent nothing within 10s of their accept",
        "http: closing connections whose request head was not complete 30s after its first byte",
        "http: closing kept-alive connections idle for 1m0s",
        "http: closing connections whose answer made no progress for 30s",
    ]), lines
    ws.close()
    for s in silent + [dripping, kept, stuck]:
        s.close()


def test_peer_share(cindra, tools, peers):
    """One address holds at most its share; past it, new connections from it
    are closed at once and logged once per episode of that address; others,
    loopback included, are served meanwhile, and another address's episode
    that begins during the first's is logged too."""
    tools.iw_dev("")
    one, other = peers(2)
    app = cindra(env={"CINDRA_MODE": "release"})
    held = [open_from(one) for _ in range(256)]
    # Every one of them is served (a request each, kept alive).
    for s in held[:3] + held[-3:]:
        s.sendall(f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\n\r\n".encode())
        assert s.recv(65536).startswith(b"HTTP/1.1 200 ")
    refused = [open_from(one) for _ in range(20)]
    for s in refused:
        assert closed_by_server(s, 5 * SLOW)
    s = open_from(other, f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\n\r\n".encode())
    assert s.recv(65536).startswith(b"HTTP/1.1 200 ")
    assert app.get("/devices")[0] == 200
    def share_lines():
        return [m for m in app.log_messages() if "the most one peer may hold" in m]

    first = [f"http: 256 connections open from {one}, the most one peer may "
             "hold; new ones from it are closed"]
    assert app.wait_for(lambda: share_lines() == first), app.log_messages()
    # The other address at its share: its own line, while the first's
    # episode goes on (and is not logged again).
    others = [open_from(other) for _ in range(255)]
    more = [open_from(other), open_from(one)]
    for t in more:
        assert closed_by_server(t, 5 * SLOW)
    # The log has a writer of its own: the second line may come a moment later.
    both = [f"http: 256 connections open from {address}, the most one peer may "
            "hold; new ones from it are closed" for address in (one, other)]
    assert app.wait_for(lambda: share_lines() == both), app.log_messages()
    for t in others + more + [s]:
        t.close()
    # Once some go, the address gets its room back.
    for s in held[:10]:
        s.close()
    again = served_once_room_is_back(one)
    assert again, app.log_messages()
    for s in held + refused + [again]:
        s.close()


def test_streams_count_in_the_peer_share(cindra, tools, peers):
    """A stream keeps its connection's place in its peer's share after the
    101: one address cannot hold more streams than its share, and a stream
    that ends gives its place back."""
    tools.iw_dev("")
    (one,) = peers(1)
    app = cindra(env={"CINDRA_MODE": "release"})
    streams = []
    for _ in range(256):
        s = open_from(one, ws_request({"Host": SERVER}))
        assert s.recv(4096).startswith(b"HTTP/1.1 101 ")
        streams.append(s)
    # Every one of them past its 101: a sample has come on each.
    for s in streams:
        assert s.recv(65536)
    extra = open_from(one)
    assert closed_by_server(extra, 5 * SLOW)
    app.wait_for_log(f"http: 256 connections open from {one}, the most one peer may hold; "
                     "new ones from it are closed")
    for s in streams[:5]:
        s.close()
    again = served_once_room_is_back(one)
    assert again, app.log_messages()
    for s in streams + [extra, again]:
        s.close()


@pytest.mark.long
@pytest.mark.alone
def test_crowd_of_peers_at_the_cap(cindra, tools, peers):
    """16,400 connections from 70 LAN addresses, 7 in 8 stalled in a
    1,000-byte head, 1 in 8 idle after one request: honest requests are
    answered throughout and memory stays within the README's totals. Under
    emulation the same at a cap of 2,048."""
    tools.iw_dev("")
    crowd, limit = (2100, 2080) if EMULATOR else (16400, 16500)
    addresses = peers(70 if not EMULATOR else 10)
    raise_own_limit(20000)
    app = cindra(preexec=server_limit(limit), env={"CINDRA_MODE": "release"})
    idle = idle_resident(app)
    stalled_head = (f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\nX-Pad: ").encode()
    stalled_head += b"p" * (1000 - len(stalled_head))
    request = f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\n\r\n".encode()
    held = []
    peak = idle
    with Honest(app) as honest:
        for i in range(crowd):
            if i % 200 == 0:
                peak = max(peak, resident_kib(app.process.pid))
            try:
                s = open_from(addresses[i % len(addresses)], blocking=False)
            except OSError:
                continue
            held.append((s, request if i % 8 == 0 else stalled_head))
            # Send once the connection is up, a batch at a time.
            if len(held) % 500 == 0:
                connected((t for t, _ in held[-500:]), timeout=2.0)
                for t, data in held[-500:]:
                    try:
                        t.send(data)
                    except OSError:
                        pass
        # The largest size while the whole crowd is held.
        for _ in range(20):
            peak = max(peak, resident_kib(app.process.pid))
            time.sleep(0.25)
    for s, _ in held:
        s.close()
    after = wait_back_to(app, idle, 8 * MIB)
    report(f"{crowd} connections from {len(addresses)} peers, 7 in 8 stalled heads", idle, peak,
           after, honest.worst)
    honest.check()
    assert app.process.poll() is None
    if not SANITIZED:
        assert peak - idle <= 64 * MIB, (idle, peak)


# What the budget counts for every connection (idleConnectionCost).
COUNTED_IDLE_BYTES = 1800 if EMULATOR.startswith("qemu-arm") else 2800


@pytest.mark.alone
def test_idle_connection_size(cindra, tools, peers):
    """Kept-alive idle connections cost what the budget counts for each."""
    tools.iw_dev("")
    addresses = peers(16)
    raise_own_limit(8192)
    app = cindra(preexec=server_limit(8192), env={"CINDRA_MODE": "release"})
    count = 2000 if EMULATOR else 4000
    # A first crowd leaves the allocator's and the reactor's records made.
    warm = [open_from(addresses[i % 16]) for i in range(count)]
    for s in warm:
        s.close()
    assert app.wait_for(lambda: not server_connections(), timeout=10), server_connections()
    idle = idle_resident(app)
    request = f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\n\r\n".encode()
    held = []
    for i in range(count):
        s = open_from(addresses[i % 16], request)
        held.append(s)
    for s in held:
        assert s.recv(65536).startswith(b"HTTP/1.1 200 ")
    # No event tells that each connection has gone back to waiting once its
    # answer was written: a moment for it.
    time.sleep(1 * SLOW)
    crowd = resident_kib(app.process.pid)
    each = (crowd - idle) * 1024 / count
    print(f"\n[figures] {count} idle kept-alive connections: {idle} KiB idle, {crowd} KiB "
          f"with them: {each:.0f} bytes each (counted: {COUNTED_IDLE_BYTES})")
    for s in held:
        s.close()
    if not SANITIZED:
        assert each <= COUNTED_IDLE_BYTES * 1.3, each


def pipeliner(addresses, count, stop, answered):
    """`count` keep-alive connections from `addresses` pipelining /devices as
    fast as they can, reading whatever comes; counts the answers. Runs in a
    process of its own, so that the honest client's thread never waits for
    it."""
    selector = selectors.DefaultSelector()
    batch = f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\n\r\n".encode() * 32
    for i in range(count):
        s = open_from(addresses[i % len(addresses)])
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    while not stop.is_set():
        for key, events in selector.select(timeout=0.1):
            s = key.fileobj
            try:
                if events & selectors.EVENT_WRITE:
                    s.send(batch)
                if events & selectors.EVENT_READ:
                    got = s.recv(1 << 20).count(b"HTTP/1.1 200")
                    with answered.get_lock():
                        answered.value += got
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                selector.unregister(s)
    for key in list(selector.get_map().values()):
        key.fileobj.close()


@native_only
@pytest.mark.long
@pytest.mark.alone
def test_pipelining_crowd(cindra, tools, peers):
    """1,200 connections pipelining /devices: a fresh connection is still
    accepted and answered at once."""
    tools.iw_dev("")
    addresses = peers(8)
    raise_own_limit(4096)
    app = cindra(preexec=server_limit(4096), env={"CINDRA_MODE": "release"})
    idle = idle_resident(app)
    processes = multiprocessing.get_context("fork")
    stop = processes.Event()
    answered = processes.Value("q", 0)
    threads = [processes.Process(target=pipeliner, args=(addresses, 300, stop, answered),
                                 daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    # All of them connected and answers coming.
    assert app.wait_for(lambda: answered.value > 0 and len(server_connections()) >= 1200,
                        timeout=10), (answered.value, len(server_connections()))
    peak = idle
    with Honest(app) as honest:
        for _ in range(40):
            peak = max(peak, resident_kib(app.process.pid))
            time.sleep(0.25)
    stop.set()
    for t in threads:
        t.join(timeout=10)
        if t.is_alive():
            t.kill()
    after = wait_back_to(app, idle, 8 * MIB)
    report(f"1,200 connections pipelining /devices ({answered.value} answers)", idle, peak,
           after, honest.worst)
    assert answered.value > 0
    honest.check()


def kernel_send_queues():
    """What the kernel holds queued to send on each of the server's
    connections, as `ss -tm` shows it (the write queue's memory, skmem w)."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "sport", f"= :{PORT}"],
                         capture_output=True, text=True, check=True).stdout
    return [int(w) for w in re.findall(r"skmem:\(r\d+,rb\d+,t\d+,tb\d+,f\d+,w(\d+),", out)]


@native_only
@pytest.mark.alone
@pytest.mark.long
def test_slow_history_readers(cindra, netns, tools):
    """1,120 readers of /history that take a byte a second: each distinct
    copy is counted once in the budget, and the kernel holds a small queue
    for each connection, 20 MiB at most for all of them."""
    # Many stations make every sample, and so the history, large.
    stations = "".join(f"Station 02:00:00:00:{i // 256:02x}:{i % 256:02x} (on eth0)\n"
                       f"\tsignal:  \t-{40 + i % 50} dBm\n" for i in range(1500))
    netns.add_pair("eth0", "eth1")
    tools.station_dump("eth0", stations)
    tools.iw_dev("")
    raise_own_limit(4096)
    app = cindra(preexec=server_limit(4096), env={"CINDRA_MODE": "release"})
    app.get("/set/eth0")
    # A scrape makes the monitor dump the stations (someone watches).
    app.get("/metrics")
    # Until the history holds more than a kernel queue of the old 64 KiB
    # buffer (128 KiB) would.
    assert app.wait_for(lambda: len(app.get("/history")[2]) > 160 * 1024, timeout=30)
    idle = idle_resident(app)
    size = len(app.get("/history")[2])
    readers = []
    peak = idle
    with Honest(app) as honest:
        for second in range(28):
            for _ in range(40):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
                s.connect(("127.0.0.1", PORT))
                s.sendall(b"GET /history HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                s.setblocking(False)
                readers.append(s)
            for s in readers:
                try:
                    s.recv(1)
                except OSError:
                    pass
            peak = max(peak, resident_kib(app.process.pid))
            time.sleep(0.5)
    queued = kernel_send_queues()
    for s in readers:
        s.close()
    after = wait_back_to(app, idle, 8 * MIB)
    report(f"{len(readers)} slow /history readers of {size} bytes", idle, peak, after,
           honest.worst)
    print(f"[figures] kernel send queues (ss -tm, skmem w): largest {max(queued, default=0)} "
          f"bytes, total {sum(queued) / 1048576:.1f} MiB over {len(queued)} connections")
    honest.check()
    assert sum(queued) <= 20 * 1048576, sum(queued)
    if not SANITIZED:
        assert peak - idle <= 64 * MIB, (idle, peak)


@native_only
@pytest.mark.long
@pytest.mark.alone
def test_upgrades_with_large_heads_never_read(cindra, tools):
    """3,000 WebSocket upgrades with 60 KB heads whose clients never read: a
    stream keeps nothing of its request after the 101 and a shed connection
    frees its head at once, so memory stays within the budget and honest
    clients are served."""
    tools.iw_dev("")
    raise_own_limit(4096)
    app = cindra(preexec=server_limit(4096), env={"CINDRA_MODE": "release"})
    app.wait_for_samples(2)
    idle = idle_resident(app)
    request = ws_request({"X-Padding": "p" * 60000})
    # The sanitizer builds, many times slower, get a smaller crowd.
    count = 500 if SANITIZED else 3000
    held = []
    peak = idle
    with Honest(app) as honest:
        for i in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10 * SLOW)
            s.connect(("127.0.0.1", PORT))
            try:
                s.sendall(request)
            except OSError:
                pass  # shed while it sent: the budget at work
            held.append(s)
            if i % 250 == 0:
                peak = max(peak, resident_kib(app.process.pid))
        # The largest size while the streams are held.
        for _ in range(10):
            peak = max(peak, resident_kib(app.process.pid))
            time.sleep(0.5)
        streaming = resident_kib(app.process.pid)
    for s in held:
        s.close()
    after = wait_back_to(app, idle, 8 * MIB)
    report(f"{count} upgrades with 60 KB heads, never read", idle, peak, after, honest.worst)
    print(f"[figures] with the streams open: {streaming - idle} KiB over idle")
    honest.check()
    if not SANITIZED:
        assert peak - idle <= 64 * MIB, (idle, peak)


def keep_crowd(wanted, server, ready, stop):
    """Holds one connection for each (address, data) of `wanted` (address
    None: loopback) to `server`: each sends its data (none: silent) and is
    opened again as soon as the server closes it, as a crowd that wants its
    place back would. Runs in a process of its own, so that the honest
    client never waits for it; `ready` is set once all have connected."""
    raise_own_limit(len(wanted) + 1024)
    selector = selectors.DefaultSelector()

    def connect(entry):
        address, _ = entry
        t = socket.socket(socket.AF_INET6 if address and ":" in address else socket.AF_INET,
                          socket.SOCK_STREAM)
        t.setblocking(False)
        if address:
            t.bind((address, 0))
        try:
            t.connect((SERVER_V6 if ":" in (address or "") else server if address else "127.0.0.1",
                       PORT))
        except BlockingIOError:
            pass
        except OSError:
            t.close()
            return False
        selector.register(t, selectors.EVENT_WRITE, entry)
        return True

    waiting = [entry for entry in wanted if not connect(entry)]
    connected = 0
    while not stop.is_set():
        waiting = [entry for entry in waiting if not connect(entry)]
        for key, events in selector.select(timeout=0.1):
            t, entry = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                selector.modify(t, selectors.EVENT_READ, entry)
                connected += 1
                if connected == len(wanted):
                    ready.set()
                if entry[1]:
                    try:
                        t.send(entry[1])
                    except OSError:
                        pass
                continue
            try:
                if t.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            selector.unregister(t)
            t.close()
            if not connect(entry):
                waiting.append(entry)
    for key in list(selector.get_map().values()):
        key.fileobj.close()


class Crowd:
    def __init__(self, wanted, server=SERVER):
        processes = multiprocessing.get_context("fork")
        self.ready, self.stop = processes.Event(), processes.Event()
        self.process = processes.Process(target=keep_crowd, daemon=True,
                                         args=(wanted, server, self.ready, self.stop))

    def __enter__(self):
        self.process.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.process.join(timeout=30)
        if self.process.is_alive():
            self.process.kill()


def test_silent_connections_at_the_cap_make_room(cindra, tools):
    """At a cap of 96, 120 connections that never send a byte, each opened
    again as soon as it is closed, leave room for a new client: its request
    is answered before any of them has been closed for its silence (a
    connection that has sent nothing holds no request, and the oldest of
    them make room)."""
    tools.iw_dev("")
    app = cindra(preexec=server_limit(96 + 32), env={"CINDRA_MODE": "release"})
    with Crowd([(None, b"")] * 120) as crowd:
        assert crowd.ready.wait(10 * SLOW)
        for _ in range(5):
            assert app.get("/devices")[0] == 200
        # None was closed by the time limit on silence.
        assert limit_lines(app) == [], limit_lines(app)


def honest_requests(address, seconds, timeout=3.0):
    """GET /devices ten times a second from `address` on fresh connections
    for `seconds`: the latency of each answered one and how many got no
    answer within `timeout`."""
    latencies, unanswered = [], {}
    request = f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\nConnection: close\r\n\r\n".encode()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((address, 0))
        s.settimeout(timeout)
        why = None
        try:
            s.connect((SERVER, PORT))
            s.sendall(request)
            answer = s.recv(65536)
            if answer.startswith(b"HTTP/1.1 200 "):
                latencies.append(time.monotonic() - began)
            else:
                why = "closed" if not answer else "other answer"
        except socket.timeout:
            why = "timed out"
        except OSError as e:
            why = type(e).__name__
        finally:
            s.close()
        if why:
            unanswered[why] = unanswered.get(why, 0) + 1
        time.sleep(max(0.0, 0.1 - (time.monotonic() - began)))
    return latencies, unanswered


def v6_peers(netns, slash64s, per):
    """Addresses of one /48: `slash64s` /64s, each used `per` times."""
    run("ip", "-6", "addr", "add", f"{SERVER_V6}/48", "dev", "lana", "nodad")
    script = "".join(f"addr add fd00:9:0:{n:x}::2/48 dev lanb nodad\n"
                     for n in range(1, slash64s + 1))
    subprocess.run(["ip", "-batch", "-"], input=script, text=True, check=True)
    return [f"fd00:9:0:{n:x}::2" for n in range(1, slash64s + 1) for _ in range(per)]


HEAD = f"GET /devices HTTP/1.1\r\nHost: {SERVER}\r\nX-Pad: ".encode()
STALLED_HEAD = HEAD + b"p" * (1000 - len(HEAD))


@native_only
@pytest.mark.alone
@pytest.mark.long
@pytest.mark.parametrize("crowd", ["silent-96", "lan-16384", "slash48-4096", "heads-4096"])
def test_figures_of_crowds_at_the_cap(cindra, netns, tools, peers, crowd):
    """Crowds that fill the cap and take each place back at once: how long
    another machine's GET waits, and how many get no answer within 3 s."""
    tools.iw_dev("")
    addresses = peers(66)
    honest = addresses.pop()
    if crowd == "silent-96":
        cap, wanted = 96, [(None, b"")] * 120
    elif crowd == "lan-16384":
        # 65 machines of 256 each (their share), 7 in 8 silent, 1 in 8
        # stalled in a head.
        cap = 16384
        wanted = [(addresses[i % 65], STALLED_HEAD if i % 8 == 0 else b"")
                 for i in range(65 * 256)]
    elif crowd == "slash48-4096":
        cap = 4096
        wanted = [(a, STALLED_HEAD if i % 8 == 0 else b"")
                 for i, a in enumerate(v6_peers(netns, 64, 65))]
    else:
        cap = 4096
        wanted = [(addresses[i % 65], STALLED_HEAD) for i in range(65 * 64)]
    raise_own_limit(len(wanted) + 2048)
    app = cindra(preexec=server_limit(cap + 32), env={"CINDRA_MODE": "release"})
    with Crowd(wanted) as running:
        running.ready.wait(30)
        # The crowd takes back each place the server frees; nothing marks the
        # moment that settles, so a couple of seconds of it before counting.
        time.sleep(2)
        out = subprocess.run(["ss", "-tnH", "state", "established", "sport", f"= :{PORT}"],
                             capture_output=True, text=True, check=True).stdout
        held = len(out.splitlines())
        latencies, unanswered = honest_requests(honest, 20)
    worst = max(latencies, default=0.0)
    print(f"\n[figures] {crowd}: {len(wanted)} connections at a cap of {cap} ({held} held): "
          "another machine's "
          f"GET answered {len(latencies)} times, worst {worst * 1000:.0f} ms, "
          f"{sum(unanswered.values())} unanswered within 3 s {unanswered or ''}")
    assert app.process.poll() is None


def test_interface_names_escaped_on_the_console(cindra, netns, tools):
    """An interface named with ESC, BEL and U+202E shows escaped in the
    discovery line, as every name from outside does."""
    name = b"e\x1bx\x07\xe2\x80\xae"
    subprocess.run([b"ip", b"link", b"add", name, b"type", b"veth", b"peer", b"name", b"odd1"],
                   check=True)
    tools.iw_dev("")
    app = cindra()
    app.wait_for(lambda: any(m.startswith("Detected LAN interfaces:")
                             for m in app.log_messages()))
    err = app.err_path.read_bytes()
    assert b"\x1b" not in err and b"\x07" not in err and b"\xe2\x80\xae" not in err
    lines = [m for m in app.log_messages() if m.startswith("Detected LAN interfaces:")]
    # The pair's order is the kernel's.
    assert lines in (['Detected LAN interfaces: ["e\\x1bx\\a\\u202e" odd1]'],
                     ['Detected LAN interfaces: [odd1 "e\\x1bx\\a\\u202e"]']), lines


def test_end_of_an_episode_at_the_cap_is_logged_when_connections_go(cindra, tools):
    """At a cap of 24 held by streams (never closed for room), accepting
    pauses and says so once; when an eighth of them have gone the log says
    the cap is left, then and not when the next client comes."""
    tools.iw_dev("")
    app = cindra(preexec=server_limit(48))
    streams = [WebSocket() for _ in range(24)]
    paused = "http: 24 connections open, the most kept at once; new ones wait until others close"
    assert app.wait_for(lambda: paused in app.log_messages()), app.stderr()
    # 21 left of 24 is within an eighth of the cap; 20 is below it.
    for ws in streams[:4]:
        ws.close()
    assert app.wait_for(lambda: any(m.startswith("http: below the connection cap again after")
                                    for m in app.log_messages())), app.stderr()
    assert app.log_messages().count(paused) == 1, app.stderr()
    for ws in streams[3:]:
        ws.close()
