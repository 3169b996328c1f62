"""One sampler for every viewer: true per-second figures on every stream,
late streams and switched interfaces included, and GET /history.

The fixture's counters grow at known rates (eth0 1,000,000 B/s received,
eth1 250,000 B/s), written in small steps by a thread of the test from the
wall clock, as a busy interface's counters would move.
"""

import json
import shutil
import threading
import time

import pytest

from conftest import HOST, WebSocket, keep_time, write_atomically

# Received and sent bytes a second, and where each counter starts (eth1's
# far from eth0's, so that a sample shows which interface it is of).
RATES = {"eth0": (1_000_000, 400_000), "eth1": (250_000, 125_000)}
START = {"eth0": 10_000_000, "eth1": 7_000_000_000}
# The counters move in 20 ms steps, written by a thread of the test that a
# busy machine (all the suites side by side) may hold up for a few tenths
# of a second, and the sampler's reads are not exactly a second apart: half
# either way. The rate's exact sums are the unit tests' part; here a rate
# is the second's of its own interface (eth0's and eth1's stay apart), not
# 0 and not everything since start-up.
TOLERANCE = 0.5

HEADER = ("Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
          "errs drop fifo colls carrier compressed\n")


class Traffic:
    """net/dev with eth0 and eth1 counting at RATES, rewritten every 20 ms."""

    def __init__(self, proc_root):
        self.dev = proc_root / "net" / "dev"
        self.began = time.time()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.write()

    def write(self):
        elapsed = time.time() - self.began
        lines = [HEADER, "    lo:    1000      10    0    0    0     0          0         0"
                 "     1000      10    0    0    0     0       0          0\n"]
        for name, (rx, tx) in RATES.items():
            received = START[name] + int(rx * elapsed)
            sent = START[name] // 2 + int(tx * elapsed)
            lines.append(f"  {name}: {received} 4000 1 2 3 0 0 0 {sent} 3000 4 5 6 0 0 0\n")
        write_atomically(self.dev, "".join(lines))

    def _run(self):
        keep_time()
        while not self.stop.wait(0.02):
            self.write()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=5)


@pytest.fixture
def traffic(tmp_path):
    proc = tmp_path / "proc"
    shutil.copytree(HOST / "proc", proc)
    with Traffic(proc) as moving:
        yield moving


@pytest.fixture
def app(cindra, netns, tools, traffic):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    return cindra()


# The rates come from a writer of the test, which the suites side by side
# hold up: these run with the tests that measure.
pytestmark = pytest.mark.alone


def interface_of(sample):
    return "eth1" if sample["net_rx"] >= START["eth1"] else "eth0"


def assert_rates(sample, name):
    assert interface_of(sample) == name, sample
    rx, tx = RATES[name]
    assert abs(sample["net_rx_rate"] - rx) <= rx * TOLERANCE, sample
    assert abs(sample["net_tx_rate"] - tx) <= tx * TOLERANCE, sample


def messages(ws, count):
    return [ws.message()[0] for _ in range(count)]


def test_two_streams_each_see_the_whole_traffic(app):
    app.wait_for_samples()
    first = WebSocket()
    time.sleep(0.5)
    second = WebSocket()
    try:
        seen = {}
        for _ in range(4):
            for ws in (first, second):
                payload = ws.message()[0]
                sample = json.loads(payload)
                assert_rates(sample, "eth0")
                # Both write the same published bytes for a second.
                assert seen.setdefault(sample["ts"], payload) == payload
        assert len(seen) >= 4
    finally:
        first.close()
        second.close()


def test_a_late_stream_sees_one_second_in_its_first_sample(app):
    time.sleep(max(0.0, app.started_at + 6 - time.time()))
    ws = WebSocket()
    try:
        assert_rates(json.loads(ws.message()[0]), "eth0")
    finally:
        ws.close()


def test_a_switch_shows_the_new_interfaces_rate_at_once(app):
    ws = WebSocket()
    try:
        assert_rates(json.loads(ws.message()[0]), "eth0")
        assert app.get("/set/eth1")[2] == b"OK"
        samples = [json.loads(m) for m in messages(ws, 5)]
        switched = [s for s in samples if interface_of(s) == "eth1"]
        # The first of eth1 already has its last second's rate: not 0, not
        # all its bytes since start-up.
        assert len(switched) >= 3, samples
        for sample in switched:
            assert_rates(sample, "eth1")
    finally:
        ws.close()


def test_timestamps_grow_by_one(app):
    ws = WebSocket()
    try:
        stamps = [json.loads(m)["ts"] for m in messages(ws, 6)]
    finally:
        ws.close()
    assert [b - a for a, b in zip(stamps, stamps[1:])] == [1] * 5, stamps


def history_elements(body):
    """The elements of a JSON array as the bytes they were sent as."""
    text = body.decode()
    decoder = json.JSONDecoder()
    assert text.startswith("[") and text.endswith("]")
    elements, at = [], 1
    while text[at] != "]":
        _, end = decoder.raw_decode(text, at)
        elements.append(text[at:end].encode())
        at = end + 1 if text[end] == "," else end
    return elements


@pytest.mark.long
def test_history_holds_the_samples_as_streamed(app):
    # The sampler runs with nobody watching.
    app.wait_for_samples(2)
    before = len(app.history())
    time.sleep(3)
    grown = len(app.history()) - before
    assert 2 <= grown <= 4, grown

    ws = WebSocket()
    try:
        streamed = {}
        for payload in messages(ws, 3):
            streamed[json.loads(payload)["ts"]] = payload
    finally:
        ws.close()
    status, headers, body = app.get("/history")
    assert status == 200
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    elements = history_elements(body)
    samples = [json.loads(e) for e in elements]
    stamps = [s["ts"] for s in samples]
    assert [b - a for a, b in zip(stamps, stamps[1:])] == [1] * (len(stamps) - 1), stamps
    assert stamps[0] <= time.time() - len(stamps) + 1
    kept = dict(zip(stamps, elements))
    for ts, payload in streamed.items():
        assert kept[ts] + b"\n" == payload
    # Through the router's stages like every route.
    assert any('"/history"' in line for line in app.access_lines())


def test_a_stream_opened_at_start_waits_for_the_first_sample(cindra, netns, tools, traffic):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    app = cindra()
    ws = WebSocket()
    try:
        sample = json.loads(ws.message()[0])
        # The first sample covers one second, as every later one.
        assert_rates(sample, "eth0")
        assert sample["ts"] <= time.time()
    finally:
        ws.close()
    # One of the kept samples, as they were published; on a slow start (an
    # emulated build on busy cores) samples may already have been published
    # before the stream opened.
    assert sample["ts"] in [kept["ts"] for kept in app.history()]
