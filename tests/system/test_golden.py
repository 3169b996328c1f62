"""The real executable over one fixture tree, its answers diffed with the
files kept in tests/fixtures/golden/: the device list, one WebSocket sample
(plain, and as a stream naming its interface sees it, with the stations'
figures) and the /metrics page.

Only what comes from the real machine is masked: the sample's time and the
figures of the file system that holds "/". Everything else is fixed by the
tree, whose every column holds a different number, so that a value read
from the wrong column or written under the wrong key shows in the diff. The
CPU percentage and the traffic rates of the first sample are 0 because the
tree does not change while cindra runs.

After a deliberate change of an answer, write the files anew and review
their diff before committing it:

    sudo GOLDEN_UPDATE=1 python3 -m pytest tests/system/test_golden.py

(CINDRA_BIN picks another build than build/release/cindra.)
"""

import difflib
import json
import os
import re
import time

import pytest

from conftest import FIXTURES, SLOW, WebSocket, ws_request

GOLDEN = FIXTURES / "golden"
UPDATE = os.environ.get("GOLDEN_UPDATE") == "1"


def mask_sample(text):
    text = re.sub(r'^\{"ts":\d+,', '{"ts":"<time>",', text)
    return re.sub(r'"disk_total":\d+,"disk_used":\d+,"disk_percent":[-+.e\d]+,',
                  '"disk_total":"<disk>","disk_used":"<disk>","disk_percent":"<disk>",', text)


def mask_metrics(text):
    return re.sub(r'^(cindra_disk_(?:total|used)_bytes\{path="/"\}) \S+$', r"\1 <disk>", text,
                  flags=re.MULTILINE)


def compare(name, actual):
    path = GOLDEN / name
    if UPDATE:
        path.write_text(actual)
        return
    expected = path.read_text()
    if actual != expected:
        diff = "".join(difflib.unified_diff(
            expected.splitlines(True), actual.splitlines(True),
            f"tests/fixtures/golden/{name}", "cindra's answer"))
        pytest.fail(f"{name} differs from the golden file (GOLDEN_UPDATE=1 writes it anew):\n"
                    + diff)


@pytest.fixture
def app(cindra, netns, tools):
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev((GOLDEN / "iw" / "dev.txt").read_text())
    tools.station_dump("eth0", (GOLDEN / "iw" / "station-eth0.txt").read_text())
    tools.station_dump("wlan0", (GOLDEN / "iw" / "station-wlan0.txt").read_text())
    return cindra(proc=GOLDEN / "proc", sys=GOLDEN / "sys")


def test_answers_match_the_golden_files(app):
    # A scrape has the monitor dump every wireless interface: the selected
    # one and wlan0 have their stations once /metrics shows one of each.
    deadline = time.monotonic() + 10 * SLOW
    while True:
        metrics = app.get("/metrics")[2].decode()
        if all(f'station="{station}"' in metrics
               for station in ("02:00:00:00:00:0a", "02:00:00:00:02:00")):
            break
        assert time.monotonic() < deadline, metrics
        time.sleep(0.1)

    status, headers, devices = app.get("/devices")
    assert status == 200
    compare("devices.json", devices.decode() + "\n")

    ws = WebSocket()
    try:
        sample = ws.message()[0].decode()
    finally:
        ws.close()
    assert sample.endswith("\n")
    json.loads(sample)
    compare("sample.json", mask_sample(sample))

    compare("metrics.txt", mask_metrics(metrics))

    ws = WebSocket(ws_request(target="/ws?dev=eth0"))
    try:
        named = ws.message()[0].decode()
    finally:
        ws.close()
    # The device list's generation counts the start-up's own replacements.
    compare("sample-eth0.json",
            re.sub(r',"devices":\d+\}$', ',"devices":"<generation>"}', mask_sample(named)))
