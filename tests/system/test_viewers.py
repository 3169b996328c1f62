"""A selection per viewer: a stream that names its interface (/ws?dev=NAME)
gets that interface's rates and stations whatever /set says, a stream
without one follows /set, and the sampler encodes one record per interface
shown, the names that are no interface sharing one.

The fixture's counters move as in test_sampler (eth0 1,000,000 B/s
received, eth1 125,000 B/s); the fake iw answers a station dump for eth1
only, so eth1 has two stations and eth0 none.
"""

import json
import time
import urllib.parse

import pytest

from conftest import FIXTURES, SLOW, WebSocket, ws_request
from test_sampler import SPREAD, assert_rates, interface_of, traffic  # noqa: F401

STATIONS = {"3c:22:fb:8e:41:07": -42, "d8:3a:dd:10:9c:5e": -71}


@pytest.fixture
def app(cindra, netns, tools, traffic):  # noqa: F811
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    tools.station_dump("eth1", (FIXTURES / "iw" / "station-dump-two.txt").read_text())
    return cindra()


def stream(dev=None):
    target = "/ws" if dev is None else "/ws?dev=" + urllib.parse.quote(dev, safe="")
    return WebSocket(ws_request(target=target))


def samples_by_ts(ws, count):
    got = {}
    for _ in range(count):
        sample = json.loads(ws.message()[0])
        got[sample["ts"]] = sample
    return got


def record_lines(app):
    return [m for m in app.log_messages() if m.startswith("Records per sample:")]


def test_two_streams_naming_different_interfaces_get_each_its_own_at_the_same_ts(app):
    eth0, eth1 = stream("eth0"), stream("eth1")
    try:
        first, second = samples_by_ts(eth0, 6), samples_by_ts(eth1, 6)
        common = sorted(set(first) & set(second))
        assert len(common) >= 5, (first.keys(), second.keys())
        for ts in common:
            assert_rates(first[ts], "eth0")
            assert_rates(second[ts], "eth1")
            assert first[ts]["wifi_clients"] == {}
            # Both name their interface, so both learn of list changes.
            assert isinstance(first[ts]["devices"], int)
            assert first[ts]["devices"] == second[ts]["devices"]
        # The monitor dumped eth1 for its stream, though eth0 is selected.
        assert second[common[-1]]["wifi_clients"] == STATIONS
    finally:
        eth0.close()
        eth1.close()


def test_a_stream_without_dev_follows_set_and_one_that_names_keeps_its_own(app):
    plain, named = stream(), stream("eth0")
    try:
        assert_rates(json.loads(plain.message()[0]), "eth0")
        assert app.get("/set/eth1")[2] == b"OK"
        app.wait_for_log("Selected interface: eth1")
        plain_samples, named_samples = samples_by_ts(plain, 5), samples_by_ts(named, 5)
        switched = [s for s in plain_samples.values() if interface_of(s) == "eth1"]
        assert len(switched) >= 3, plain_samples
        for sample in switched:
            assert_rates(sample, "eth1")
            assert "devices" not in sample  # the plain record, as before
        for sample in named_samples.values():
            assert_rates(sample, "eth0")
    finally:
        plain.close()
        named.close()


# Names that are no interface (percent-encoded as the page sends them), and
# one whose escapes decode to a real one.
@pytest.mark.parametrize("dev, interface", [
    ("wlan9", None),
    ("a#b?c%d\\e f", None),
    ("\u00e9th0", None),
    ("x" * 300, None),  # longer than any interface's name
    ("eth1", "eth1"),
])
def test_a_named_interface_or_the_unknown_answer(app, dev, interface):
    ws = stream(dev)
    try:
        samples = samples_by_ts(ws, 6)
        for sample in list(samples.values())[1:]:
            if interface is None:
                assert (sample["net_rx"], sample["net_tx"]) == (0, 0), sample
                assert (sample["net_rx_rate"], sample["net_tx_rate"]) == (0, 0), sample
                assert sample["wifi_clients"] == {}, sample
            else:
                assert_rates(sample, interface)
    finally:
        ws.close()


def test_many_unknown_names_share_one_record(app):
    # eth1 and 40 made-up names: the selection (eth0), eth1 and one record
    # for every other name.
    streams = [stream("eth1")] + [stream(f"made-up-{i}") for i in range(40)]
    try:
        by_stream = [samples_by_ts(ws, 3) for ws in streams]
        common = set.intersection(*(set(s) for s in by_stream))
        assert common
        ts = max(common)
        unknown = {json.dumps(s[ts], sort_keys=True) for s in by_stream[1:]}
        assert len(unknown) == 1
        # The line counts the real interfaces' records only.
        assert record_lines(app) == ["Records per sample: 2 (the selection, eth1)"]
    finally:
        for ws in streams:
            ws.close()


def test_the_records_per_sample_are_the_distinct_interfaces_shown(app):
    def settle(expected_lines):
        assert app.wait_for(lambda: record_lines(app) == expected_lines, timeout=4), \
            record_lines(app)

    app.wait_for_samples(2)
    assert record_lines(app) == []  # only the selection's
    eth1 = stream("eth1")
    settle(["Records per sample: 2 (the selection, eth1)"])
    # eth0 is the selection: its record is the plain one.
    eth0 = stream("eth0")
    # A made-up name's record is no line.
    other = stream("nowhere")
    samples_by_ts(other, 2)
    settle(["Records per sample: 2 (the selection, eth1)"])
    eth1.close()
    other.close()
    settle(["Records per sample: 2 (the selection, eth1)",
            "Records per sample: 1 (the selection)"])
    # Another interface in the place of one: the same count, other records.
    lan = stream("eth1")
    settle(["Records per sample: 2 (the selection, eth1)",
            "Records per sample: 1 (the selection)",
            "Records per sample: 2 (the selection, eth1)"])
    assert app.get("/set/eth1")[2] == b"OK"
    settle(["Records per sample: 2 (the selection, eth1)",
            "Records per sample: 1 (the selection)",
            "Records per sample: 2 (the selection, eth1)",
            "Records per sample: 2 (the selection, eth0)"])
    lan.close()
    eth0.close()


def test_history_of_a_named_interface(app):
    ws = stream("eth1")
    try:
        samples_by_ts(ws, 3)
        status, _, body = app.get("/history?dev=eth1")
        assert status == 200
        named = json.loads(body)
        assert len(named) >= 2
        for record in named[1:]:
            assert_rates(record, "eth1")
            assert isinstance(record["devices"], int)
        # Without a query: the selection's records, as before.
        plain = json.loads(app.get("/history")[2])
        assert plain and all(interface_of(r) == "eth0" and "devices" not in r for r in plain)
        # A name that is no interface: the unknown names' records.
        assert all(r["net_rx"] == 0 for r in json.loads(app.get("/history?dev=zz")[2]))
    finally:
        ws.close()


# The fixture's first station, every figure of its block.
FIRST_STATION = {
    "connected_seconds": 3512, "inactive_ms": 1250,
    "rx_bitrate": 780, "rx_bitrate_info": "VHT-MCS 8 80MHz short GI VHT-NSS 2",
    "rx_bytes": 48213067, "rx_packets": 61842, "signal": -42, "signal_avg": -43,
    "tx_bitrate": 866.7, "tx_bitrate_info": "VHT-MCS 9 80MHz short GI VHT-NSS 2",
    "tx_bytes": 152904811, "tx_failed": 12, "tx_packets": 118337, "tx_retries": 2871,
}


def test_a_named_stream_and_its_history_carry_the_stations_figures(app):
    plain, named, selected = stream(), stream("eth1"), stream("eth0")
    try:
        deadline = time.monotonic() + 10 * SLOW
        while True:
            record = json.loads(named.message()[0])
            if record["wifi_clients"]:
                break
            assert time.monotonic() < deadline, record
        assert record["wifi_clients"] == STATIONS
        assert sorted(record["stations"]) == sorted(STATIONS)
        assert record["stations"]["3c:22:fb:8e:41:07"] == FIRST_STATION
        assert list(record)[-2:] == ["stations", "devices"]
        # The selected interface's stream: its stations (none here) too.
        assert json.loads(selected.message()[0])["stations"] == {}
        # The plain record is as it was.
        assert "stations" not in json.loads(plain.message()[0])
        # The page opened now shows the stations at once from the history.
        newest = json.loads(app.get("/history?dev=eth1")[2])[-1]
        assert newest["stations"]["3c:22:fb:8e:41:07"] == FIRST_STATION
        assert all("stations" not in r for r in json.loads(app.get("/history")[2]))
    finally:
        for ws in (plain, named, selected):
            ws.close()


TRAFFIC = ("net_rx", "net_tx", "net_rx_rate", "net_tx_rate", "wifi_clients", "stations", "devices")


def machine_part(record):
    return {k: v for k, v in record.items() if k not in TRAFFIC}


def history_of(app, dev):
    status, headers, body = app.get("/history?dev=" + urllib.parse.quote(dev, safe=""))
    assert status == 200
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    return json.loads(body)


def test_history_of_an_interface_no_stream_named(app, tools):
    # No stream at all: eth0 is selected, eth1 never shown.
    app.wait_for_samples(5)
    named = history_of(app, "eth1")
    plain = {r["ts"]: r for r in app.history()}
    assert len(named) >= 4, named
    for before, record in zip(named, named[1:]):
        assert_rates(record, "eth1")
        # Its counters moved by what its rates say: the rate spans the
        # time between the two readings, about the second between stamps.
        if record["ts"] == before["ts"] + 1:
            for counter, rate in (("net_rx", "net_rx_rate"), ("net_tx", "net_tx_rate")):
                moved = record[counter] - before[counter]
                assert record[rate] / SPREAD <= moved <= record[rate] * SPREAD, (before, record)
    for record in named:
        # The same second as the plain record's, with eth1's traffic.
        if record["ts"] in plain:
            assert machine_part(record) == machine_part(plain[record["ts"]])
            assert interface_of(plain[record["ts"]]) == "eth0"
        assert isinstance(record["devices"], int)
        # Nobody showed it, so its stations were never dumped.
        assert record["wifi_clients"] == {}
    assert "dev eth1 station dump" not in tools.calls()
    # Every current interface has its own: lo's counters stand still.
    lo = history_of(app, "lo")
    assert len(lo) >= 4
    assert all((r["net_rx"], r["net_rx_rate"], r["net_tx_rate"]) == (1000, 0, 0) for r in lo), lo


def test_history_of_an_interface_holds_what_its_stream_was_sent(app):
    app.wait_for_samples(3)
    ws = stream("eth1")
    try:
        sent = {}
        deadline = time.monotonic() + 12 * SLOW
        # Until a sample carries the stations the monitor dumped for it.
        while time.monotonic() < deadline:
            payload = ws.message()[0]
            sample = json.loads(payload)
            sent[sample["ts"]] = payload.rstrip(b"\n")
            if sample["wifi_clients"] == STATIONS:
                break
        assert STATIONS in [json.loads(p)["wifi_clients"] for p in sent.values()], sent
        status, _, body = app.get("/history?dev=eth1")
        assert status == 200
        named = json.loads(body)
        # Seconds from before the stream opened are there too.
        assert named[0]["ts"] < min(sent), (named[0], sorted(sent))
        for ts, payload in sent.items():
            if named[0]["ts"] <= ts <= named[-1]["ts"]:
                assert payload in body, ts
        assert named[-1]["wifi_clients"] == STATIONS
    finally:
        ws.close()


def test_history_of_an_interface_that_comes_later(app, netns):
    app.wait_for_samples(3)
    netns.add_pair("eth2", "eth3")
    assert app.wait_for(lambda: "eth2" in json.loads(app.get("/devices")[2]), timeout=5)
    assert app.wait_for(lambda: len(history_of(app, "eth2")) >= 2, timeout=5)
    later, plain = history_of(app, "eth2"), app.history()
    # From the second it came, not before.
    assert later[0]["ts"] > plain[0]["ts"], (later[0], plain[0])
    assert [r["ts"] for r in later] == [r["ts"] for r in plain if r["ts"] >= later[0]["ts"]][:len(later)]
    # The fixture's counters do not list it: its figures are 0, as its
    # stream's would be.
    for record in later:
        assert (record["net_rx"], record["net_rx_rate"], record["wifi_clients"]) == (0, 0, {})


@pytest.mark.slow
@pytest.mark.long
def test_the_monitor_dumps_each_shown_interface_and_stops_for_one_nobody_shows(app, tools):
    plain, ws = stream(), stream("eth1")
    # The span whose dumps are counted.
    began = time.monotonic()
    time.sleep(9.5 * SLOW)
    elapsed = time.monotonic() - began
    # One every fourth second from the tick after the stream opened.
    dumps = [c for c in tools.calls() if c == "dev eth1 station dump"]
    assert elapsed / 4 - 1 <= len(dumps) <= elapsed / 4 + 1, (elapsed, tools.calls())
    ws.close()
    # A dump begun as it closed may still come; then none in more than the
    # four seconds between dumps.
    time.sleep(1.5 * SLOW)
    before = len([c for c in tools.calls() if c == "dev eth1 station dump"])
    time.sleep(5 * SLOW)
    assert len([c for c in tools.calls() if c == "dev eth1 station dump"]) == before
    # The selection (eth0, no stations) was asked once while shown.
    assert "dev eth0 station dump" in tools.calls()
    plain.close()


def test_a_close_frame_ends_the_stream_and_its_record(app):
    """A page that switches closes its old stream with a close frame; the
    stream answers it and ends then, not when the browser gives up waiting,
    and its interface's record goes with it."""
    named = stream("eth1")
    assert app.wait_for(lambda: record_lines(app)[-1:] == [
        "Records per sample: 2 (the selection, eth1)"], timeout=4), record_lines(app)
    named.send_frame(0x8, b"\x03\xe8")
    assert app.wait_for(lambda: record_lines(app)[-1:] == [
        "Records per sample: 1 (the selection)"], timeout=4), record_lines(app)
    named.close()


def until_close(ws):
    """Reads frames up to the server's close frame; its payload."""
    while True:
        fin, opcode, masked, payload = ws.frame()
        if opcode == 0x8:
            return payload


def test_streams_in_a_loop_write_the_log_once(app):
    """A client that opens and ends streams in a loop, naming an interface
    that is not there, with a close frame or by just going: no records line
    at all, and at most one line for its streams' ends."""
    app.wait_for_samples(1)
    # Three rounds of ten, each stream ended once it has had a sample.
    for _ in range(3):
        streams = [stream("fake0") for _ in range(10)]
        for i, ws in enumerate(streams):
            samples_by_ts(ws, 1)
            if i % 2:
                ws.send_frame(0x8, b"\x03\xe8")
                assert until_close(ws) == b"\x03\xe8"
            ws.close()
    # Each stream's end has its access-log line.
    assert app.wait_for(lambda: len([l for l in app.access_lines() if "/ws?dev=fake0" in l]) == 30,
                        timeout=5), app.access_lines()
    assert record_lines(app) == [], record_lines(app)
    ends = [m for m in app.log_messages() if m.startswith("ws write error: ")]
    assert len(ends) <= 1, ends
