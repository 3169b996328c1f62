"""Days of real use: a stopped and continued process, an interface that is
gone for a while and comes back, and another device renamed to the selected
name. The counters are a fixture's net/dev and the interfaces' indexes its
sys/class/net/NAME/ifindex, which the test rewrites.
"""

import json
import os
import signal
import threading
import time

import pytest

from conftest import SANITIZED, SLOW, WebSocket, between_samples, keep_time, write_atomically

HEADER = ("Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
          "errs drop fifo colls carrier compressed\n")


def dev_line(name, received, sent):
    return f"  {name}: {received} 4000 1 2 3 0 0 0 {sent} 3000 4 5 6 0 0 0\n"


class Counters:
    """net/dev and the indexes of the interfaces named, as the test sets them."""

    def __init__(self, app):
        self.dev = app.proc_root / "net" / "dev"
        self.net = app.sys_root / "class" / "net"

    def write(self, interfaces):
        """interfaces: {name: (index, received, sent)}."""
        lines = [HEADER, dev_line("lo", 1000, 1000)]
        for name, (index, received, sent) in interfaces.items():
            (self.net / name).mkdir(parents=True, exist_ok=True)
            write_atomically(self.net / name / "ifindex", f"{index}\n")
            lines.append(dev_line(name, received, sent))
        write_atomically(self.dev, "".join(lines))


class Moving(threading.Thread):
    """eth0 counting 1,000,000 B/s received and 400,000 B/s sent from the
    test's own clock, which a stopped cindra does not stop."""

    RX, TX = 1_000_000, 400_000

    def __init__(self, counters):
        super().__init__(daemon=True)
        self.counters = counters
        self.began = time.monotonic()
        self.halt = threading.Event()
        self.write()

    def write(self):
        elapsed = time.monotonic() - self.began
        self.counters.write({"eth0": (2, 10_000_000 + int(self.RX * elapsed),
                                      5_000_000 + int(self.TX * elapsed))})

    def run(self):
        keep_time()
        while not self.halt.wait(0.02):
            self.write()


@pytest.fixture
def app(cindra, netns, tools):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    return cindra()


@pytest.mark.long
@pytest.mark.alone
def test_a_stopped_process_resumes_with_the_newest_sample_one_a_second(app):
    counters = Counters(app)
    moving = Moving(counters)
    moving.start()
    try:
        app.wait_for_samples(2)
        ws = WebSocket(timeout=15 * SLOW)
        try:
            for _ in range(2):
                ws.message()
            os.kill(app.process.pid, signal.SIGSTOP)
            time.sleep(5)
            # The samples' ts is the wall-clock second; the gaps between
            # arrivals are measured on the monotonic clock.
            continued_second = int(time.time())
            continued = time.monotonic()
            os.kill(app.process.pid, signal.SIGCONT)
            arrivals = []
            for _ in range(5):
                sample = json.loads(ws.message()[0])
                arrivals.append((time.monotonic(), sample))
        finally:
            ws.close()
    finally:
        moving.halt.set()
        moving.join(timeout=5)
    stamps = [s["ts"] for _, s in arrivals]
    assert stamps == sorted(set(stamps)), stamps
    # What had been sampled before the stop may go out as the stream wakes,
    # never more than that: then samples of now, one a second.
    fresh = [(at, s) for at, s in arrivals if s["ts"] >= continued_second - 1]
    assert len(fresh) >= 4, stamps
    assert fresh[0][0] - continued <= 1.5 * SLOW, stamps
    gaps = [b[0] - a[0] for a, b in zip(fresh, fresh[1:])]
    slack = 0.5 if SLOW == 1 and not SANITIZED else 0.9
    assert all(1 - slack <= gap <= 1 + slack for gap in gaps), gaps
    assert [b[1]["ts"] - a[1]["ts"] for a, b in zip(fresh, fresh[1:])] == [1] * (len(fresh) - 1)
    # The first sample after the stop covers five seconds and more: its rate
    # is per second of them, not all their bytes as one second's.
    first = fresh[0][1]
    tolerance = 0.25 if SLOW > 1 or SANITIZED else 0.10
    assert abs(first["net_rx_rate"] - Moving.RX) <= Moving.RX * tolerance, first
    assert abs(first["net_tx_rate"] - Moving.TX) <= Moving.TX * tolerance, first
    # The history keeps them in the order taken.
    kept = [s["ts"] for s in app.history()]
    assert kept == sorted(set(kept))


@pytest.mark.slow
@pytest.mark.long
def test_an_interface_gone_for_30_s_comes_back_with_its_rise_over_the_gap(app):
    counters = Counters(app)
    counters.write({"eth0": (2, 10_000_000, 5_000_000)})
    app.wait_for_samples(3)
    ws = WebSocket(timeout=10 * SLOW)
    try:
        between_samples()
        counters.write({})
        gone = time.monotonic()
        time.sleep(30)
        # Back as the same device, 5,000 bytes received and 30,000 sent on.
        counters.write({"eth0": (2, 10_005_000, 5_030_000)})
        back = time.monotonic()
        deadline = back + 5 * SLOW
        while time.monotonic() < deadline:
            sample = json.loads(ws.message()[0])
            if sample["net_rx"] == 10_005_000:
                break
        else:
            pytest.fail("eth0 did not come back")
    finally:
        ws.close()
    # The stored reading is the last before it went, about 30.5 s earlier.
    longest = back - gone + 2
    assert 5_000 / longest <= sample["net_rx_rate"] <= 5_000 / 29, sample
    assert 30_000 / longest <= sample["net_tx_rate"] <= 30_000 / 29, sample


@pytest.mark.parametrize("change", ["renamed", "re-created"])
def test_another_device_under_the_selected_name_starts_afresh(app, change):
    counters = Counters(app)
    # The selected eth0 at index 2, and an idle device whose counters stand
    # at 5 MB.
    counters.write({"eth0": (2, 1000, 1000), "dummy0": (9, 5_000_000, 5_000_000)})
    app.wait_for_samples(3)
    ws = WebSocket(timeout=10 * SLOW)
    try:
        between_samples()
        if change == "renamed":
            # eth0 goes and dummy0 takes its name: the old eth0's counters
            # are not its own.
            counters.write({"eth0": (9, 5_000_180, 5_000_020)})
        else:
            # Deleted and re-created at once: a new device from 0.
            counters.write({"eth0": (31, 180, 20), "dummy0": (9, 5_000_000, 5_000_000)})
        expected_rx = 5_000_180 if change == "renamed" else 180
        deadline = time.monotonic() + 5 * SLOW
        samples = []
        while time.monotonic() < deadline:
            samples.append(json.loads(ws.message()[0]))
            if samples[-1]["net_rx"] == expected_rx:
                break
        first = samples[-1]
        assert first["net_rx"] == expected_rx, samples
        assert (first["net_rx_rate"], first["net_tx_rate"]) == (0, 0), first
        # From then on it is compared with its own readings.
        grown = {"eth0": (9, 5_001_180, 5_000_420)} if change == "renamed" else {
            "eth0": (31, 1180, 420), "dummy0": (9, 5_000_000, 5_000_000)}
        between_samples()
        counters.write(grown)
        while True:
            sample = json.loads(ws.message()[0])
            if sample["net_rx"] == expected_rx + 1000:
                break
    finally:
        ws.close()
    # 1000 and 400 bytes over the time between two readings, about a second
    # (a busy machine moves them).
    assert 500 <= sample["net_rx_rate"] <= 2000 and 200 <= sample["net_tx_rate"] <= 800, sample
