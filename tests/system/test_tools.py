"""A wireless tool that misbehaves: it floods, dumps far more than any access
point holds, leaves processes behind or never exits. Each run ends within its
bounds, takes everything it started with it, and the service keeps serving."""

import http.client
import json
import time

import pytest

from conftest import FIXTURES, PORT, SLOW, WebSocket
from test_hostile import resident_kib

IW_DEV = "printf 'phy#0\\n\\tInterface wlan0\\n'"
ONE_STATION = "printf 'Station 02:00:00:00:00:01 (on wlan0)\\n\\tsignal:  \\t-50 dBm\\n'"


def fake_iw(tools, dump, dev=IW_DEV):
    """A fake iw whose `iw dev` runs `dev` and whose station dump runs `dump`."""
    tools.iw_script(f"""
if [ "$#" -eq 1 ] && [ "$1" = dev ]; then {dev}; exit 0; fi
{dump}
""")


def ended(pid):
    """No such process, or one that is dead and only waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            line = stat.read()
    except FileNotFoundError:
        return True
    return line[line.rindex(")") + 2] == "Z"


def dump_calls(tools):
    return [c for c in tools.calls() if c.endswith(" station dump")]


def scrape(timeout):
    """One GET /metrics: its status, or None when no answer came in time."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request("GET", "/metrics")
        response = conn.getresponse()
        response.read()
        return response.status
    except OSError:
        return None
    finally:
        conn.close()


def watched(cindra, tools):
    """cindra with wlan0 selected and a viewer on the plain stream, so that
    the station monitor dumps it every fourth second."""
    app = cindra()
    assert app.get("/set/wlan0")[2] == b"OK"
    return app, WebSocket()


def huge_dump(path):
    """40 MB of station blocks, 470,000 stations: far beyond any access point."""
    with open(path, "w") as out:
        for i in range(470_000):
            out.write(f"Station 02:00:{i >> 16 & 255:02x}:{i >> 8 & 255:02x}:{i & 255:02x}:00"
                      " (on wlan0)\n\tinactive time:\t10 ms\n\tsignal:  \t-50 dBm\n")
    return path


# The fakes that give more than a dump may: the run is killed at the output
# bound, and the pass publishes no station.
FLOODS = {
    "endless": lambda tmp_path: "exec yes 'Station 02:00:00:00:00:01 (on wlan0)'",
    "40 MB": lambda tmp_path: f"exec cat '{huge_dump(tmp_path / 'huge.txt')}'",
}


@pytest.mark.parametrize("flood", FLOODS)
def test_a_flooding_dump_is_killed_and_the_service_goes_on(cindra, tools, tmp_path, flood):
    fake_iw(tools, FLOODS[flood](tmp_path))
    app, ws = watched(cindra, tools)
    # Two passes, each run killed at the bound.
    assert app.wait_for(lambda: len(dump_calls(tools)) >= 2, timeout=15), tools.calls()
    assert app.wait_for(lambda: all(ended(p) for p in tools.pids()), timeout=5), tools.pids()
    # The samples keep coming, with no station from a dump that was cut off,
    # and /metrics answers.
    first = json.loads(ws.message()[0])["ts"]
    for _ in range(3):
        sample = json.loads(ws.message()[0])
        assert sample["wifi_clients"] == {}
    assert sample["ts"] > first
    for _ in range(3):
        assert scrape(5 * SLOW) == 200
    ws.close()
    assert app.process.poll() is None


def test_a_dump_that_leaves_a_process_holding_its_output(cindra, tools):
    # The dump exits at once; a process it started sleeps on with the same
    # standard output.
    fake_iw(tools, f"""sleep 300 & echo $! >> "$state/pids.log"
{ONE_STATION}""")
    app, ws = watched(cindra, tools)
    # The run ends when the dump exits, so its stations arrive.
    deadline = time.monotonic() + 10 * SLOW
    while json.loads(ws.message()[0])["wifi_clients"] != {"02:00:00:00:00:01": -50}:
        assert time.monotonic() < deadline, tools.calls()
    assert app.wait_for(lambda: len(dump_calls(tools)) >= 2, timeout=15), tools.calls()
    # Nothing of any run is left: neither the dumps nor what they started.
    pids = tools.pids()
    assert len(pids) >= 4, pids
    assert app.wait_for(lambda: all(ended(p) for p in pids), timeout=5), \
        [p for p in pids if not ended(p)]
    ws.close()


def test_iw_dev_that_never_exits(cindra, tools):
    fake_iw(tools, ONE_STATION, dev="exec sleep 300")
    app = cindra(wait=False)
    app.wait_listening(timeout=10)
    # The run ends at its time limit, it is logged as a failure of discovery,
    # and the child is gone.
    app.wait_for_log('Error detecting WiFi interfaces: exec: "iw": killed after 5000ms '
                     'without exiting', timeout=10)
    assert app.wait_for(lambda: tools.pids() and all(ended(p) for p in tools.pids())), \
        tools.pids()
    assert app.get("/devices")[0] == 200


@pytest.mark.long
@pytest.mark.alone
@pytest.mark.parametrize("flood", FLOODS)
def test_memory_while_the_dump_floods(cindra, tools, tmp_path, flood):
    """Watched for 12 s, three runs of the dump: what the service holds, and
    whether /metrics answers (pytest -s shows the figures)."""
    fake_iw(tools, FLOODS[flood](tmp_path))
    app, ws = watched(cindra, tools)
    idle = resident_kib(app.process.pid)
    peak = idle
    answered = scrapes = 0
    end = time.monotonic() + 12
    while time.monotonic() < end:
        scrapes += 1
        answered += scrape(2 * SLOW) == 200
        peak = max(peak, resident_kib(app.process.pid))
        time.sleep(0.25)
    after = resident_kib(app.process.pid)
    ws.close()
    print(f"\n[figures] {flood} station dump, watched 12 s: resident {idle} KiB at start, "
          f"{peak} KiB at most, {after} KiB at the end; /metrics answered {answered} of "
          f"{scrapes} within 2 s; {len(dump_calls(tools))} runs of the dump")
    assert answered == scrapes
    assert peak - idle < 32 * 1024, (idle, peak)


def test_a_dump_of_more_stations_than_any_access_point(cindra, tools, tmp_path):
    # Within the output bound, as many tiny blocks as fit: 160,000 stations.
    path = tmp_path / "many.txt"
    with open(path, "w") as out:
        for i in range(160_000):
            out.write(f"Station {i:x}\nsignal: -{i % 90}\n")
    fake_iw(tools, f"exec cat '{path}'")
    app, ws = watched(cindra, tools)
    deadline = time.monotonic() + 10 * SLOW
    while len(json.loads(ws.message()[0])["wifi_clients"]) != 256:
        assert time.monotonic() < deadline, tools.calls()
    # The first 4,096 count; a sample shows the strongest 256 of them.
    status, _, body = app.get("/metrics")
    assert status == 200
    lines = [l for l in body.decode().splitlines()
             if l.startswith("cindra_wifi_station_signal_dbm{")]
    assert len(lines) == 4096
    assert 'station="0"' in lines[0] and all('station="1000"' not in l for l in lines)
    ws.close()


def test_the_largest_real_dump_is_whole(cindra, tools, tmp_path):
    """2,007 stations, the most an access point holds, each a full block as a
    modern iw prints it: well within the output bound."""
    block = (FIXTURES / "iw" / "station-dump-two.txt").read_text().split("Station ")[1]
    path = tmp_path / "full.txt"
    with open(path, "w") as out:
        for i in range(2007):
            address = f"02:00:00:00:{i >> 8:02x}:{i & 255:02x}"
            out.write("Station " + block.replace("3c:22:fb:8e:41:07", address))
    assert path.stat().st_size > 1_500_000
    fake_iw(tools, f"exec cat '{path}'")
    app, ws = watched(cindra, tools)
    deadline = time.monotonic() + 10 * SLOW
    while len(json.loads(ws.message()[0])["wifi_clients"]) != 256:
        assert time.monotonic() < deadline, tools.calls()
    status, _, body = app.get("/metrics")
    assert status == 200
    assert body.decode().count("cindra_wifi_station_signal_dbm{") == 2007
    ws.close()
