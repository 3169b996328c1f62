"""The static build on an emulated board with Debian's real kernel and iw.

The board (tests/vm/guest/board/init) has eth0 on the emulator's user network
and three mac80211_hwsim radios: wlan0 an access point, wlan1 and wlan2
stations associated with it. cindra runs there from the console, as root;
the host reaches it through the forwarded port only. One board per
architecture: the ARMv7 build under qemu-system-arm and the 64-bit Arm build
under qemu-system-aarch64, each with its architecture's Debian kernel.
"""

import json
import os
import re
import subprocess
import threading
import time

import pytest

from conftest import (LOG_LINE, REPO, PageWatch, Stream, executable, get, result_file,
                      wait_answering)
from vm import Machine

# The monitor's pause, and a run of iw on an emulated CPU (of a host whose
# cores are busy with the other checks).
PASS = 4 + 16


@pytest.fixture(scope="module", params=["armhf", "arm64"])
def board(request):
    arch = request.param
    binary = executable(arch)
    if not binary.exists():
        pytest.skip(f"no {binary} (make build-{arch})")
    with Machine("board", arch, files={"/opt/cindra/cindra": binary}) as machine:
        # Both stations through the WPA2 handshake with the access point.
        deadline = time.monotonic() + 60
        while machine.out("iw dev wlan0 station dump | grep -c '^Station' || true").strip() != "2":
            assert time.monotonic() < deadline, machine.out("cat /run/hostapd.log /run/wpa-*.log")
            time.sleep(1)
        machine.stations = {name: machine.out(f"cat /sys/class/net/{name}/address").strip()
                            for name in ("wlan1", "wlan2")}
        machine.out(f"cd /tmp && {START} >/tmp/cindra.out 2>/tmp/cindra.err & "
                    "echo $! >/tmp/cindra.pid")
        wait_answering(machine.port)
        yield machine


# An emulated board on a busy host reads its /proc far more slowly than a
# real one: the service waits up to 900 ms for each reading, not 200.
START = "CINDRA_READING_BUDGET=900 /opt/cindra/cindra"


def log_messages(board, path="/tmp/cindra.err"):
    text = board.out(f"cat {path}")
    return [re.sub("^" + LOG_LINE, "", line) for line in text.splitlines()
            if re.match(LOG_LINE, line)]


def test_discovery_finds_eth0_and_the_radios(board):
    status, body = get(board.port, "/devices")
    assert status == 200
    devices = json.loads(body)
    assert devices[0] == "eth0", devices
    assert "wlan0" in devices
    # The service listens before discovery's `iw` has answered: its line
    # comes when it has.
    deadline = time.monotonic() + 30
    messages = log_messages(board)
    while (not any(m.startswith("Detected WiFi interfaces: ") for m in messages)
           and time.monotonic() < deadline):
        time.sleep(0.5)
        messages = log_messages(board)
    lan = [m for m in messages if m.startswith("Detected LAN interfaces: ")]
    wifi = [m for m in messages if m.startswith("Detected WiFi interfaces: ")]
    assert len(lan) == 1 and "eth0" in lan[0], messages
    # The real `iw dev` lists every simulated radio, the last phy first;
    # the program keeps the tool's order.
    listing = board.out("iw dev")
    result_file(board, "iw-dev.txt").write_text(listing)
    names = re.findall(r"^\s*Interface (\S+)$", listing, re.M)
    assert sorted(names) == ["wlan0", "wlan1", "wlan2"], listing
    assert wifi == [f"Detected WiFi interfaces: [{' '.join(names)}]"], messages


def test_sample_is_the_guests_own(board):
    get(board.port, "/set/eth0")
    # The guest's own clock around the first sample (a busy emulated guest
    # may take seconds to answer): the newest sample when the stream opens
    # is at most a second old.
    opened = int(board.out("date +%s"))
    stream = Stream(board.port)
    try:
        sample = stream.sample()
        received = int(board.out("date +%s"))
        assert opened - 2 <= sample["ts"] <= received, (opened, received)
        mem_total = int(board.out("sed -n 's/^MemTotal: *\\([0-9]*\\) kB$/\\1/p' /proc/meminfo"))
        assert sample["ram_total"] == mem_total * 1024
        assert 0 < sample["ram_used"] < sample["ram_total"]
        # The guest's one CPU kept busy: the samples show it, whatever the
        # host is doing.
        board.out("yes >/dev/null & echo $! >/tmp/busy.pid")
        try:
            busy = stream.until(lambda s: s["cpu_percent"] > 80, 15, "a busy CPU")
        finally:
            board.out("kill $(cat /tmp/busy.pid)")
        assert busy["cpu_percent"] <= 100
        assert sample["disk_total"] > 0
    finally:
        stream.close()


def test_forwarded_traffic_shows_in_eth0(board):
    get(board.port, "/set/eth0")
    stream = Stream(board.port)
    try:
        first = stream.sample()
        fetched = 0
        started = time.monotonic()
        while time.monotonic() - started < 2:
            status, body = get(board.port, "/")
            assert status == 200
            fetched += len(body)
        # Everything through the forwarded port crosses eth0: the pages sent
        # are in its transmit counter, and more (headers, the samples).
        samples = [first]

        def counted(sample):
            samples.append(sample)
            return sample["net_tx"] - first["net_tx"] >= fetched

        stream.until(counted, 15, f"{fetched} bytes more sent on eth0")
        # Each rate is the bytes of the second before its sample: between
        # samples one second apart, the counter's rise over the time between
        # the two readings (within 50 ms of a second on a quiet board, and
        # exactly the rise then; a busy host moves the readings).
        # (A sample whose reading was late has no counters: it is no pair's.)
        pairs = [(a, b) for a, b in zip(samples, samples[1:])
                 if b["ts"] == a["ts"] + 1 and a["net_tx"] and b["net_tx"]]
        assert pairs, [s["ts"] for s in samples]
        for a, b in pairs:
            rise = b["net_tx"] - a["net_tx"]
            assert rise / 2 <= b["net_tx_rate"] <= rise * 2, (a, b)
        assert max(b["net_tx_rate"] for _, b in pairs) > 0
    finally:
        stream.close()


def test_stations_from_the_real_station_dump(board):
    dump = board.out("iw dev wlan0 station dump")
    result_file(board, "station-dump.txt").write_text(dump)
    assert get(board.port, "/set/wlan0") == (200, b"OK")
    stream = Stream(board.port)
    try:
        wanted = set(board.stations.values())
        sample = stream.until(lambda s: set(s["wifi_clients"]) == wanted, PASS + 5, "both stations")
        for address, dbm in sample["wifi_clients"].items():
            assert dbm < 0, sample
            assert re.search(rf"^Station {address} .*\n(\t.*\n)*?\tsignal:\s+{dbm} ", dump, re.M), dump
    finally:
        stream.close()


def test_station_figures_from_the_real_kernel(board):
    """The hwsim stations' link figures in a stream that names wlan0: bytes
    both ways and a connected time that grows; /metrics lists the stations
    of every radio, the access point's and each client's."""
    stream = Stream(board.port, target="/ws?dev=wlan0")
    try:
        wanted = set(board.stations.values())
        first = stream.until(lambda s: set(s.get("stations", {})) == wanted, PASS + 5,
                             "both stations' figures")
        for address, link in first["stations"].items():
            assert link["rx_bytes"] > 0 and link["tx_bytes"] > 0, first["stations"]
            assert link["tx_bitrate"] > 0 and link["signal"] == first["wifi_clients"][address]
            assert link["connected_seconds"] >= 0 and link["inactive_ms"] >= 0

        def grown(sample):
            return all(sample["stations"][a]["connected_seconds"] >
                       first["stations"][a]["connected_seconds"] for a in wanted)

        later = stream.until(grown, 2 * PASS + 5, "a longer connected time")
        result_file(board, "stations.json").write_text(
            json.dumps({"first": first["stations"], "later": later["stations"]}, indent=1))
    finally:
        stream.close()
    ap_address = board.out("cat /sys/class/net/wlan0/address").strip()
    expected = {("wlan0", address) for address in board.stations.values()}
    expected |= {(name, ap_address) for name in board.stations}
    deadline = time.monotonic() + 2 * PASS + 5
    while True:
        status, body = get(board.port, "/metrics")
        assert status == 200
        text = body.decode()
        families = {}
        for name, device, station in re.findall(
                r'^(cindra_wifi_station_\w+)\{device="([^"]+)",station="([^"]+)"\}', text, re.M):
            families.setdefault(name, set()).add((device, station))
        if all(expected <= families.get(f"cindra_wifi_station_{name}", set()) for name in (
                "signal_dbm", "receive_bytes_total", "transmit_bytes_total",
                "transmit_bits_per_second", "connected_seconds_total", "inactive_seconds")):
            break
        assert time.monotonic() < deadline, text
        time.sleep(1)
    result_file(board, "metrics.txt").write_text(text)


def test_dashboard_lists_the_stations(board):
    screenshot = REPO / "build" / "vm" / f"dashboard-{board.arch}.png"
    env = {"CINDRA_VM_PORT": str(board.port),
           "CINDRA_VM_STATIONS": json.dumps(sorted(board.stations.values())),
           "CINDRA_VM_SCREENSHOT": str(screenshot)}
    result = subprocess.run(["node", "--test", str(REPO / "tests" / "vm" / "dashboard.test.mjs")],
                            cwd=REPO, env={**os.environ, **env},
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    assert screenshot.exists()


def test_two_pages_show_each_their_own_interface(board):
    """Page A on wlan0 (the access point: both stations), page B on wlan1
    (a station: the access point), each kept while the other loads and
    picks; the screenshots and what each showed are kept in build/vm/."""
    ap_address = board.out("cat /sys/class/net/wlan0/address").strip()
    folder = REPO / "build" / "vm" / f"two-viewers-{board.arch}"
    env = {"CINDRA_VM_PORT": str(board.port),
           "CINDRA_VM_STATIONS": json.dumps(sorted(board.stations.values())),
           "CINDRA_VM_ACCESS_POINT": ap_address,
           "CINDRA_VM_SCREENSHOTS": str(folder)}
    result = subprocess.run(["node", "--test", str(REPO / "tests" / "vm" / "two_viewers.test.mjs")],
                            cwd=REPO, env={**os.environ, **env},
                            capture_output=True, text=True, timeout=240)
    result_file(board, "two-viewers.txt").write_text(result.stdout + result.stderr)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (folder / "two-viewers-a-wlan0.png").exists()
    # The selection (the last pick, wlan1) and page A's wlan0: two records.
    records = [m for m in log_messages(board) if m.startswith("Records per sample:")]
    result_file(board, "two-viewers-records.txt").write_text("\n".join(records) + "\n")
    assert "Records per sample: 2 (the selection, wlan0)" in records, records


def test_disconnected_station_leaves_the_samples(board):
    assert get(board.port, "/set/wlan0") == (200, b"OK")
    stream = Stream(board.port)
    try:
        both = set(board.stations.values())
        stream.until(lambda s: set(s["wifi_clients"]) == both, PASS + 5, "both stations")
        board.out("wpa_cli -p /run/wpa_supplicant -i wlan2 disconnect")
        gone = board.stations["wlan2"]
        stream.until(lambda s: gone not in s["wifi_clients"], PASS + 5, f"{gone} gone")
        # Gone for good, and the other one still there.
        for _ in range(3):
            assert set(stream.sample()["wifi_clients"]) == {board.stations["wlan1"]}
    finally:
        stream.close()


def test_a_stepped_clock_never_stops_the_samples(board):
    """The guest's wall clock set back an hour and forward an hour with
    `date -s` while a stream and the page are open: the samples keep coming
    one a second with the guest's time as ts, /history stays in the order
    taken, and the page stays live with its lines moving."""
    screenshots = REPO / "build" / "vm"
    screenshots.mkdir(parents=True, exist_ok=True)
    page = PageWatch("page_watch.mjs", {"CINDRA_VM_PORT": str(board.port)})
    seen, arrivals = page.seen, []
    stream = Stream(board.port)
    stop = threading.Event()

    def read_stream():
        while not stop.is_set():
            try:
                arrivals.append((time.monotonic(), stream.sample()))
            except OSError:
                return

    threading.Thread(target=read_stream, daemon=True).start()
    steps = []
    try:
        deadline = time.monotonic() + 120
        while not any(text == "ready" for _, text in seen):
            assert page.poll() is None and time.monotonic() < deadline, seen
            time.sleep(0.2)
        time.sleep(5)
        for name, seconds in (("back", -3600), ("forward", 3600)):
            started = time.monotonic()
            board.out(f"date -s @$(( $(date +%s) {'+' if seconds > 0 else '-'} {abs(seconds)} ))"
                      " >/dev/null")
            steps.append((name, started, time.monotonic()))
            time.sleep(10)
            # The newest sample is of the stepped clock: one that arrives
            # between two readings of the guest's clock lies between them
            # (less the second a sample may wait before it goes).
            before = int(board.out("date +%s"))
            count = len(arrivals)
            arrival_deadline = time.monotonic() + 30
            while len(arrivals) <= count and time.monotonic() < arrival_deadline:
                time.sleep(0.1)
            after = int(board.out("date +%s"))
            newest = arrivals[-1][1]["ts"]
            assert len(arrivals) > count and before - 2 <= newest <= after, (name, newest, before, after)
            kept = [s["ts"] for s in json.loads(get(board.port, "/history")[1])]
            assert kept == sorted(set(kept)), (name, kept)
            shot = screenshots / f"clock-{name}-{board.arch}.png"
            page.send(f"shot {shot}")
            shot_deadline = time.monotonic() + 30
            while not shot.exists() and time.monotonic() < shot_deadline:
                time.sleep(0.2)
            assert shot.exists(), seen[-3:]
    finally:
        stop.set()
        stream.close()
        page.close()
    ready = next(at for at, text in seen if text == "ready")
    watched = [(at, json.loads(text)) for at, text in seen if at > ready and text.startswith("{")]
    # The stream: no second without a sample, none in a burst, through both
    # steps.
    times = [at for at, _ in arrivals if at > ready]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) >= 20, times
    assert max(gaps) < 2.5, gaps
    assert sum(1 for gap in gaps if gap < 0.3) <= 2, gaps
    stamps = [s["ts"] for _, s in arrivals]
    result_file(board, "clock-steps.txt").write_text(
        f"steps: {steps}\nstream ts: {stamps}\ngaps: {[round(g, 2) for g in gaps]}\n"
        f"log: {[m for m in log_messages(board) if m.startswith('Clock')]}\n")
    # The page: live all along, and its line moving after each step.
    assert all(s["state"] == "live" for _, s in watched), [s["state"] for _, s in watched]
    assert all(s["problems"] == 0 for _, s in watched)
    for name, started, _ in steps:
        after = [s["points"] for at, s in watched if started + 2 < at < started + 9]
        assert len(set(after)) >= 4, (name, after)
    back = [s["count"] for at, s in watched if steps[0][2] + 2 < at < steps[1][1]]
    assert back and min(back) < 12, back  # started afresh after the step back
    messages = log_messages(board)
    assert any(re.match(r"Clock stepped back by 3(59\d|60\d) s: ", m) for m in messages), messages


def wait_for_devices(board, predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        devices = json.loads(get(board.port, "/devices")[1])
        if predicate(devices):
            return devices
        assert time.monotonic() < deadline, f"{what}: /devices is {devices}"
        time.sleep(0.2)


# Last in the module: it takes the radios away and brings them back.
def test_a_driver_loaded_after_the_service(board):
    """As on a board whose unit starts before the WiFi driver: cindra first,
    then mac80211_hwsim, hostapd and wpa_supplicant; /devices gains the radios,
    the console says so, and the real stations appear."""
    # Each by the id it wrote.
    board.out("for f in /tmp/cindra.pid /run/hostapd.pid /run/wpa-wlan1.pid /run/wpa-wlan2.pid; "
              "do kill $(cat $f); done; sleep 1; rmmod mac80211_hwsim")
    assert "wlan0" not in board.out("ip -o link")
    board.out(f"cd /tmp && {START} >/tmp/late.out 2>/tmp/late.err & "
              "echo $! >/tmp/cindra.pid")
    wait_answering(board.port)
    assert json.loads(get(board.port, "/devices")[1]) == ["eth0"]

    loaded = time.monotonic()
    board.out("insmod $(grep mac80211_hwsim /etc/vm/modules) radios=3")
    devices = wait_for_devices(board, lambda d: {"wlan0", "wlan1", "wlan2"} <= set(d[1:]), 10,
                               "the radios")
    took = time.monotonic() - loaded
    print(f"radios loaded: /devices followed within {took:.1f} s: {devices}")
    board.out("hostapd -B -P /run/hostapd.pid /etc/vm/hostapd.conf >/run/hostapd.log 2>&1; "
              "for s in wlan1 wlan2; do wpa_supplicant -B -i $s -c /etc/vm/wpa_supplicant.conf "
              "-P /run/wpa-$s.pid >/run/wpa-$s.log 2>&1; done")
    messages = log_messages(board, "/tmp/late.err")
    result_file(board, "late-driver.log").write_text("\n".join(messages) + "\n")
    detected = [m for m in messages if m.startswith("Detected ")]
    assert detected[:2] == ["Detected LAN interfaces: [eth0]", "Detected WiFi interfaces: []"]
    assert any(m.startswith("Detected WiFi interfaces: [") and "wlan0" in m
               for m in detected[2:]), messages

    # The real stations, once both have associated again.
    board.stations = {name: board.out(f"cat /sys/class/net/{name}/address").strip()
                      for name in ("wlan1", "wlan2")}
    assert get(board.port, "/set/wlan0") == (200, b"OK")
    stream = Stream(board.port)
    try:
        stream.until(lambda s: set(s["wifi_clients"]) == set(board.stations.values()), 60,
                     "both stations on the late radio")
    finally:
        stream.close()

    # Renamed: the new name is offered, the old one not.
    board.out("wpa_cli -p /run/wpa_supplicant -i wlan2 terminate; sleep 1; "
              "ip link set wlan2 down; ip link set wlan2 name wlan9")
    devices = wait_for_devices(board, lambda d: "wlan9" in d and "wlan2" not in d, 10, "the rename")
    print(f"renamed: {devices}")
    result_file(board, "late-driver.log").write_text(
        "\n".join(log_messages(board, "/tmp/late.err")) + "\n")
