"""Viewers on crawling links: a phone at the edge of the WiFi cell gets a few
kbit/s. The link is a veth pair between the test's namespace (where cindra
runs) and a second namespace of its own (where the viewer's socket is
made), shaped both ways with tc: tbf for the rate, netem for loss where the
kernel has it.

How old a viewer's sample is comes from the server's own clock alone: a
second viewer on loopback, which no link slows, sees each sample as it is
published, so a sample's age on the slow link is how many seconds of `ts`
the fast viewer had seen beyond it when it arrived."""

import json
import os
import socket
import statistics
import subprocess
import threading
import time

import pytest

from conftest import EMULATOR, PORT, SANITIZED, SLOW, Namespace, WebSocket, _setns, run, ws_request

SERVER = "10.77.0.1"
VIEWER = "10.77.0.2"


def qdisc_known(kind):
    """Whether the kernel offers the queueing discipline `kind`."""
    with Namespace():
        run("ip", "link", "add", "probe0", "type", "veth", "peer", "name", "probe1")
        done = subprocess.run(["tc", "qdisc", "add", "dev", "probe0", "root", kind],
                              capture_output=True)
    return done.returncode == 0


class Link:
    """A veth pair to a namespace of its own, shaped both ways."""

    def __init__(self, netns, kbit, loss=None):
        self.far = netns.name + "-far"
        run("ip", "netns", "add", self.far)
        run("ip", "link", "add", "slow0", "type", "veth", "peer", "name", "slow1")
        run("ip", "link", "set", "slow1", "netns", self.far)
        run("ip", "addr", "add", f"{SERVER}/24", "dev", "slow0")
        run("ip", "link", "set", "slow0", "up")
        far = ("ip", "netns", "exec", self.far)
        run(*far, "ip", "addr", "add", f"{VIEWER}/24", "dev", "slow1")
        run(*far, "ip", "link", "set", "slow1", "up")
        run(*far, "ip", "link", "set", "lo", "up")
        # A queue of two seconds at the rate (and room for two full frames
        # at least), as an access point's would be.
        limit = max(2 * kbit * 1000 // 8, 8000)
        for prefix, dev in (((), "slow0"), (far, "slow1")):
            run(*prefix, "tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "tbf", "rate",
                f"{kbit}kbit", "burst", "1600", "limit", str(limit))
            if loss is not None:
                run(*prefix, "tc", "qdisc", "add", "dev", dev, "parent", "1:1", "handle", "10:",
                    "netem", "loss", f"{loss}%")

    def close(self):
        subprocess.run(["ip", "netns", "del", self.far], check=False)

    def socket(self):
        """A TCP socket made in the far namespace (it stays there)."""
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        far = os.open(f"/run/netns/{self.far}", os.O_RDONLY)
        try:
            _setns(far)
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            _setns(home)
            os.close(far)
            os.close(home)

    def viewer(self):
        """A WebSocket client at the far end."""
        ws = WebSocket.__new__(WebSocket)
        ws.sock = self.socket()
        ws.sock.settimeout(60 * SLOW)
        ws.sock.connect((SERVER, PORT))
        ws.sock.sendall(ws_request({"Host": f"{SERVER}:{PORT}"}))
        ws.buffer = b""
        ws.head = ws._read_head()
        assert ws.head.startswith(b"HTTP/1.1 101 "), ws.head
        return ws


@pytest.fixture
def link(netns):
    made = []

    def make(kbit, loss=None):
        made.append(Link(netns, kbit, loss))
        return made[-1]

    yield make
    for made_link in made:
        made_link.close()


class Newest:
    """A viewer on loopback: the newest `ts` published, as the server says."""

    def __init__(self):
        self.ws = WebSocket()
        self.ts = None
        self.stations = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                sample = json.loads(self.ws.message()[0])
                self.stations = len(sample["wifi_clients"])
                self.ts = sample["ts"]
        except (OSError, ConnectionError, ValueError):
            pass

    def close(self):
        self.ws.close()


def ages_on(link_, seconds, station_count=30):
    """The age of each sample a viewer across `link_` receives for
    `seconds` (the seconds of ts between it and the newest published), once
    the samples hold `station_count` stations."""
    newest = Newest()
    deadline = time.monotonic() + 15 * SLOW
    while newest.stations != station_count and time.monotonic() < deadline:
        time.sleep(0.1)
    assert newest.stations == station_count
    viewer = link_.viewer()
    ages = []
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            sample = json.loads(viewer.message()[0])
            if newest.ts is not None:
                ages.append(max(0, newest.ts - sample["ts"]))
    finally:
        viewer.close()
        newest.close()
    return ages


def figures(ages):
    ordered = sorted(ages)
    p95 = ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]
    return f"median {statistics.median(ordered)} s, p95 {p95} s, worst {ordered[-1]} s"


def stations(count):
    """A station dump for the selected interface: thirty stations make a
    record of about 1.2 KB, more than 8 kbit/s carries in a second."""
    return "".join(f"Station 02:00:00:00:00:{i:02x} (on slow0)\n\tsignal:  \t-{20 + i} dBm\n"
                   for i in range(count))


@pytest.fixture
def app(cindra, tools):
    tools.iw_dev("")
    tools.station_dump("slow0", stations(30))
    app = cindra(env={"CINDRA_MODE": "release"})
    assert app.get("/set/slow0")[2] == b"OK"
    return app


@pytest.mark.slow
def test_a_crawling_viewer_sees_recent_samples(app, tools, link):
    """At 8 kbit/s, with records of 1.7 KB (one takes two seconds on the
    wire), a viewer gets the newest sample each time, never a backlog: it
    skips samples, and none it receives is far behind what was published.
    A backlog would put it a second further behind with every two."""
    tools.station_dump("slow0", stations(50))
    slow = link(8)
    ages = ages_on(slow, 25 * SLOW, station_count=50)
    assert len(ages) >= 8, ages
    # The first few may come late while TCP learns the link's round trip
    # (its first retransmissions are spurious).
    assert max(ages[5:]) <= 5 + (2 if SANITIZED or EMULATOR else 0), ages


@pytest.mark.slow
def test_a_dead_link_ends_the_stream(app, link):
    """A viewer whose link goes dead (its interface down, nothing comes
    back) ends its stream, with its line, well within four minutes."""
    slow = link(256)
    viewer = slow.viewer()
    try:
        viewer.message()
        run("ip", "netns", "exec", slow.far, "ip", "link", "set", "slow1", "down")
        went = time.monotonic()
        assert app.wait_for(lambda: any(m.startswith("ws write error: write tcp 10.77.0.1:6969->")
                                        for m in app.log_messages()), timeout=240), app.stderr()
        print(f"\n[figures] a dead link's stream ended after {time.monotonic() - went:.0f} s")
    finally:
        viewer.close()


# The figures are those of the build as shipped: the sanitized and emulated
# builds' own slowness would be measured too.
figures_build = pytest.mark.skipif(bool(EMULATOR or SANITIZED),
                                   reason="figures of the release build")


@figures_build
@pytest.mark.long
@pytest.mark.alone
@pytest.mark.parametrize("kbit", [8, 20, 256])
def test_figures_of_a_crawling_link(app, link, kbit):
    """How old the samples are that a viewer receives at each rate, over
    twenty seconds."""
    ages = ages_on(link(kbit), 20)
    print(f"\n[figures] {kbit} kbit/s, no loss: {len(ages)} samples in 20 s, age "
          f"{figures(ages)}")
    assert len(ages) >= 10


@figures_build
@pytest.mark.long
@pytest.mark.alone
def test_figures_of_a_lossy_crawling_link(app, link):
    if not qdisc_known("netem"):
        pytest.skip("this kernel has no netem qdisc: no link with loss")
    ages = ages_on(link(8, loss=2), 20)
    print(f"\n[figures] 8 kbit/s, 2 % loss: {len(ages)} samples in 20 s, age {figures(ages)}")
    assert ages
