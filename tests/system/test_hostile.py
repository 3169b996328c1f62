"""Misbehaving clients, running out of descriptors, streams under churn:
the service keeps serving its honest clients and its memory stays bounded."""

import json
import os
import random
import re
import resource
import socket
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


@native_only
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
        head = b"GET /devices HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"z" * 200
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
        deadline = time.time() + 12
        while time.time() < deadline:
            start = time.time()
            status, _, body = app.get("/devices")
            latencies.append(time.time() - start)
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
def test_out_of_descriptors(cindra, netns, tools):
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev("phy#0\n\tInterface wlan0\n")
    tools.station_dump("wlan0", "Station 02:00:00:00:00:01 (on wlan0)\n\tsignal:  \t-50 dBm\n")
    raise_own_limit(1024)
    app = cindra(preexec=server_limit(48))
    assert app.get("/set/wlan0")[2] == b"OK"
    ws = WebSocket()
    early = connect()
    crowd = []
    for _ in range(80):
        try:
            crowd.append(connect())
        except OSError:
            break
    # The listener backs off with a growing pause and keeps the process alive.
    pauses = []
    deadline = time.time() + 5 * SLOW
    while time.time() < deadline and len(pauses) < 4:
        pauses = re.findall(r"http: Accept error: .*too many open files; retrying in (\S+)",
                            app.stderr())
        time.sleep(0.1)
    assert pauses[:4] == ["5ms", "10ms", "20ms", "40ms"], app.stderr()
    # Connections already open are still served, and the stream goes on.
    early.sendall(b"GET /devices HTTP/1.1\r\nHost: x\r\n\r\n")
    assert early.recv(4096).startswith(b"HTTP/1.1 200 OK")
    sample = json.loads(ws.message()[0])
    assert list(sample)[0] == "ts"
    # Once descriptors are free again, new connections are accepted.
    for s in crowd:
        s.close()
    time.sleep(1.5 * SLOW)
    assert app.get("/devices")[0] == 200
    # And the samples recover their data.
    deadline = time.time() + 10 * SLOW
    while time.time() < deadline:
        sample = json.loads(ws.message()[0])
        if sample["ram_total"] > 0 and sample["wifi_clients"]:
            break
    assert sample["ram_total"] > 0 and sample["wifi_clients"] == {"02:00:00:00:00:01": -50}
    ws.close()
    early.close()
    assert app.process.poll() is None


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
