"""One sampler for every viewer: true per-second figures on every stream,
late streams and switched interfaces included, and GET /history.

The fixture's counters grow at known rates (eth0 1,000,000 B/s received,
eth1 125,000 B/s): its net/dev is a file served by the test that counts
them at each open from the monotonic clock, as the kernel's counters move
on their own whatever the test's threads are doing.
"""

import json
import shutil
import time

import pytest

from conftest import HOST, WebSocket
from slow_file import LiveFile

# Received and sent bytes a second, and where each counter starts (eth1's
# far from eth0's, so that a sample shows which interface it is of).
RATES = {"eth0": (1_000_000, 400_000), "eth1": (125_000, 50_000)}
START = {"eth0": 10_000_000, "eth1": 7_000_000_000}
# A rate spans the sampler's two readings of the counters, each stamped
# just before the file is opened: how long the server's thread and the
# test's file take between the stamp and the open (on a machine running
# every suite at once, now and then some tenths of a second) moves it. Half
# to twice its figure, then, and eth1's an eighth of eth0's, so that a
# sample never passes for the other interface's, 0, or everything since
# start-up. The rate's exact sums are the unit tests' part.
SPREAD = 2.0

HEADER = ("Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
          "errs drop fifo colls carrier compressed\n")


class Traffic:
    """net/dev with eth0 and eth1 counting at RATES since it was made."""

    def __init__(self, proc_root):
        self.dev = proc_root / "net" / "dev"
        self.began = time.monotonic()
        self.dev.write_bytes(self.text())
        self.file = LiveFile(self.dev, self.text)

    def text(self):
        elapsed = time.monotonic() - self.began
        lines = [HEADER, "    lo:    1000      10    0    0    0     0          0         0"
                 "     1000      10    0    0    0     0       0          0\n"]
        for name, (rx, tx) in RATES.items():
            received = START[name] + int(rx * elapsed)
            sent = START[name] // 2 + int(tx * elapsed)
            lines.append(f"  {name}: {received} 4000 1 2 3 0 0 0 {sent} 3000 4 5 6 0 0 0\n")
        return "".join(lines).encode()

    def __enter__(self):
        self.file.__enter__()
        return self

    def __exit__(self, *exc):
        self.file.__exit__(*exc)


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


def interface_of(sample):
    return "eth1" if sample["net_rx"] >= START["eth1"] else "eth0"


def assert_rates(sample, name):
    assert interface_of(sample) == name, sample
    rx, tx = RATES[name]
    assert rx / SPREAD <= sample["net_rx_rate"] <= rx * SPREAD, sample
    assert tx / SPREAD <= sample["net_tx_rate"] <= tx * SPREAD, sample


def messages(ws, count):
    return [ws.message()[0] for _ in range(count)]


def test_two_streams_each_see_the_whole_traffic(app):
    app.wait_for_samples()
    first = WebSocket()
    # The second opens half a second into the first's.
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
    # Well after the sampler's start.
    app.wait_for_samples(5)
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


# A late tick (a server held up for a second) would skip a stamp: these
# measure, and run with the tests that measure.
@pytest.mark.alone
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
@pytest.mark.alone
def test_history_holds_the_samples_as_streamed(app):
    # The sampler runs with nobody watching.
    app.wait_for_samples(2)
    before = len(app.history())
    # The span whose samples are counted.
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
