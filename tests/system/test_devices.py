"""The device list follows the machine: interfaces added, renamed and removed
after start-up, in the test's own network namespace, reach /devices and the
console; `iw dev` runs only when names change, at most once a second."""

import json
import time

from conftest import PATIENCE, SLOW, WebSocket, run, ws_request

IW_WLAN0 = "phy#0\n\tInterface wlan0\n\t\tifindex 5\n\t\ttype AP\n"
# The kernel's notice, the look again and iw: well within this.
FOLLOW = 2.0


def devices(app):
    status, _, body = app.get("/devices")
    assert status == 200
    return json.loads(body)


def wait_for_devices(app, expected, timeout=FOLLOW):
    """Waits until /devices answers `expected`; the time it took."""
    start = time.monotonic()
    deadline = start + timeout * SLOW * PATIENCE
    while (now := devices(app)) != expected:
        assert time.monotonic() < deadline, f"/devices is {now}, not {expected}:\n{app.stderr()}"
        time.sleep(0.05)
    return time.monotonic() - start


def detected(app):
    return [m for m in app.log_messages() if m.startswith("Detected ")]


def iw_dev_calls(tools):
    return [c for c in tools.calls() if c == "dev"]


# Each step changes the namespace's links; then /devices and the lines logged
# since the step before must be as given.
CHANGES = [
    ("added", [("ip", "link", "add", "late1", "type", "veth", "peer", "name", "late0")],
     ["eth0", "eth1", "late0", "late1"],
     ["Detected LAN interfaces: [eth0 eth1 late0 late1]"]),
    ("renamed", [("ip", "link", "set", "late1", "name", "late9")],
     ["eth0", "eth1", "late0", "late9"],
     ["Detected LAN interfaces: [eth0 eth1 late0 late9]"]),
    # One end of a pair takes the other with it.
    ("deleted", [("ip", "link", "del", "late0")],
     ["eth0", "eth1"],
     ["Detected LAN interfaces: [eth0 eth1]"]),
    ("odd names", [("ip", "link", "add", 'q"b\\c', "type", "veth", "peer", "name", "a#b?é")],
     ["eth0", "eth1", "a#b?é", 'q"b\\c'],
     ['Detected LAN interfaces: [eth0 eth1 a#b?é "q\\"b\\\\c"]']),
]


def test_added_renamed_deleted(cindra, netns, tools):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    app = cindra()
    assert devices(app) == ["eth0", "eth1"]
    for what, commands, expected, lines in CHANGES:
        before = len(detected(app))
        for command in commands:
            run(*command)
        took = wait_for_devices(app, expected)
        print(f"{what}: /devices followed in {took * 1000:.0f} ms")
        assert app.wait_for(lambda: len(detected(app)) >= before + len(lines)), app.stderr()
        # And no other line comes after them.
        time.sleep(0.3 * SLOW)
        assert detected(app)[before:] == lines, what


def test_a_late_wireless_interface(cindra, netns, tools):
    # As a driver that comes up after the service: iw lists nothing at first.
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    app = cindra()
    tools.iw_dev(IW_WLAN0)
    run("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "peer0")
    wait_for_devices(app, ["eth0", "eth1", "peer0", "wlan0", "wlan0"])
    app.wait_for_log("Detected WiFi interfaces: [wlan0]")
    assert detected(app)[2:] == ["Detected LAN interfaces: [eth0 eth1 peer0 wlan0]",
                                 "Detected WiFi interfaces: [wlan0]"]
    # The adapter pulled out again.
    tools.iw_dev("")
    run("ip", "link", "del", "wlan0")
    wait_for_devices(app, ["eth0", "eth1"])
    app.wait_for_log("Detected WiFi interfaces: []")


def test_wireless_names_stay_when_iw_fails_after_a_change(cindra, netns, tools):
    """One failed `iw dev` after start-up (a link change while the tool is
    busy or broken) keeps the wireless names as last found; the next change
    with a working tool follows it again."""
    netns.add_pair("eth0", "eth1")
    run("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "peer0")
    tools.iw_dev(IW_WLAN0)
    app = cindra()
    # Discovery may finish after the service listens.
    wait_for_devices(app, ["eth0", "eth1", "peer0", "wlan0", "wlan0"])
    tools.iw_dev("command failed: Device or resource busy (-16)\n", status=1)
    run("ip", "link", "add", "late1", "type", "veth", "peer", "name", "late0")
    assert app.wait_for(lambda: any(m.startswith("Error detecting WiFi interfaces:")
                                    for m in app.log_messages())), app.stderr()
    wait_for_devices(app, ["eth0", "eth1", "peer0", "wlan0", "late0", "late1", "wlan0"])
    tools.iw_dev("")
    run("ip", "link", "del", "late0")
    wait_for_devices(app, ["eth0", "eth1", "peer0", "wlan0"])
    app.wait_for_log("Detected WiFi interfaces: []")


def test_iw_runs_only_for_names_and_at_most_once_a_second(cindra, netns, tools):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    app = cindra()
    # Started: the first call is in. No second one comes within a second.
    time.sleep(1.2)
    assert len(iw_dev_calls(tools)) == 1
    # Links going up and down change no name: no iw, no line.
    for state in ("up", "down", "up"):
        run("ip", "link", "set", "eth0", state)
    # No name changed: no call, even after the second for which the
    # once-a-second rule could hold one back.
    time.sleep(1.5)
    assert len(iw_dev_calls(tools)) == 1
    assert len(detected(app)) == 2
    # A burst of twenty new links over about a second.
    start = time.monotonic()
    for i in range(10):
        run("ip", "link", "add", f"b{i}", "type", "veth", "peer", "name", f"c{i}")
        time.sleep(0.1)
    burst = time.monotonic() - start
    expected = ["eth0", "eth1"] + [n for i in range(10) for n in (f"c{i}", f"b{i}")]
    wait_for_devices(app, expected, timeout=FOLLOW + 1)
    # A call held back by the once-a-second rule comes within a second:
    # all of them are counted.
    time.sleep(1.5)
    calls = len(iw_dev_calls(tools)) - 1
    print(f"a burst of 10 pairs over {burst:.1f} s ran iw dev {calls} times")
    assert 1 <= calls <= int(burst) + 2


def test_vanished_selection_stays_and_comes_back(cindra, netns, tools):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev(IW_WLAN0)
    app = cindra()
    # The fixture's counters stand for wlan0 whether or not the kernel has it.
    assert app.get("/set/wlan0")[2] == b"OK"
    run("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "peer0")
    wait_for_devices(app, ["eth0", "eth1", "peer0", "wlan0", "wlan0"])
    run("ip", "link", "del", "wlan0")
    wait_for_devices(app, ["eth0", "eth1", "wlan0"])
    # Still selected: while someone watches the monitor goes on asking iw
    # about it, nothing else was selected, and the samples carry its figures.
    ws = WebSocket()
    try:
        asked = len([c for c in tools.calls() if c == "dev wlan0 station dump"])
        assert app.wait_for(
            lambda: len([c for c in tools.calls() if c == "dev wlan0 station dump"]) > asked,
            timeout=6), tools.calls()
        assert [m for m in app.log_messages() if m.startswith("Selected")] == \
            ["Selected interface: wlan0"]
        sample = json.loads(ws.message()[0])
        assert sample["net_rx"] == 4001, sample
    finally:
        ws.close()
    run("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "peer0")
    wait_for_devices(app, ["eth0", "eth1", "peer0", "wlan0", "wlan0"])
    assert [m for m in app.log_messages() if m.startswith("Selected")] == \
        ["Selected interface: wlan0"]


def test_ws_with_a_query_is_the_stream(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    ws = WebSocket(ws_request(target="/ws?dev=a%23b%3Fc%25%5C%20%C3%A9"))
    try:
        assert ws.head.startswith(b"HTTP/1.1 101 "), ws.head
        sample = json.loads(ws.message()[0])
        assert "cpu_percent" in sample
    finally:
        ws.close()
