"""Interface names from outside: what reaches the console, the selection,
`iw` and /metrics."""

import shutil
import time

from conftest import HOST, SLOW, WebSocket
import json

REPLACEMENT = "\ufffd"


def scrape(app):
    status, _, body = app.get("/metrics")
    assert status == 200
    return body.decode("utf-8")  # fails on invalid UTF-8


def test_nul_in_a_name_is_refused(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    assert app.get("/set/wlan0")[2] == b"OK"
    status, headers, body = app.get("/set/wlan0%00evil")
    assert status == 400
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert body.endswith(b"\n") and b"NUL" in body
    assert app.wait_for(lambda: any(" 400 " in l for l in app.access_lines()))
    assert [m for m in app.log_messages() if m.startswith("Selected")] == \
        ["Selected interface: wlan0"]
    # iw was never asked about a name cut at the NUL, then or a moment later.
    time.sleep(0.5 * SLOW)
    assert not any("evil" in c for c in tools.calls())


def test_console_lines_escaped(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    assert app.get("/set/%0d%0aX-Injected:%201")[0] == 200
    assert app.get("/set/%1b%5b2J")[0] == 200
    assert app.get("/set/eth%ff")[0] == 200
    assert app.get("/set/caf%c3%a9%20n%C2%B01")[0] == 200
    app.wait_for_log("Selected interface: café n°1")
    err = app.err_path.read_bytes()
    assert not any(l.startswith(b"X-Injected") for l in err.splitlines())
    assert b"\x1b" not in err and b"\r" not in err and b"\xff" not in err
    messages = app.log_messages()
    assert r'Selected interface: "\r\nX-Injected: 1"' in messages
    assert r'Selected interface: "\x1b[2J"' in messages
    assert r'Selected interface: "eth\xff"' in messages


def test_invalid_utf8_names_in_metrics(cindra, netns, tools, tmp_path):
    # An interface counter line and a selected name with bytes that are not
    # UTF-8; the name is handed to iw as it is.
    shutil.copytree(HOST / "proc", tmp_path / "proc")
    net_dev = tmp_path / "proc" / "net" / "dev"
    net_dev.write_bytes(net_dev.read_bytes() +
                        b" wl\xff\xc3:  7000  70 0 0 0 0 0 0  8000  80 0 0 0 0 0 0\n")
    tools.iw_dev("")
    dump = "Station 02:00:00:00:00:09 (on x)\n\tsignal:  \t-51 dBm\n"
    (tools.state / "station-wl\udcff.out").write_text(dump, errors="surrogateescape")
    (tools.state / "station-wl\udcff.exit").write_text("0")
    app = cindra()
    assert app.get("/set/wl%ff")[2] == b"OK"
    deadline = time.monotonic() + 10 * SLOW
    while "cindra_wifi_station_signal_dbm" not in (text := scrape(app)):
        assert time.monotonic() < deadline, text
        time.sleep(0.3)
    assert f'cindra_network_receive_bytes_total{{device="wl{REPLACEMENT}{REPLACEMENT}"}} 7000' \
        in text.splitlines()
    assert f'cindra_wifi_station_signal_dbm{{device="wl{REPLACEMENT}",' \
           f'station="02:00:00:00:00:09"}} -51' in text.splitlines()


def test_hwmon_label_lower_cased_beyond_ascii(cindra, tools):
    tools.iw_dev("")
    app = cindra(wait=False)
    hwmon = app.sys_root / "class" / "hwmon" / "hwmon7"
    hwmon.mkdir()
    (hwmon / "name").write_text("chip\n")
    (hwmon / "temp1_label").write_text("ÄÖ Σensor\n", encoding="utf-8")
    (hwmon / "temp1_input").write_text("40000\n")
    app.wait_listening()
    ws = WebSocket()
    sample = json.loads(ws.message()[0])
    ws.close()
    assert sample["temps"]["chip_äö_σensor"] == 40


def test_long_sensor_labels_make_bounded_keys(cindra, tools):
    """64 sensors whose labels are 3,000 bytes, alike but for their ends: 64
    keys of at most 64 bytes, each the label's start and a hash of the whole."""
    tools.iw_dev("")
    app = cindra(wait=False)
    hwmon = app.sys_root / "class" / "hwmon" / "hwmon8"
    hwmon.mkdir()
    (hwmon / "name").write_text("nct6775\n")
    for i in range(1, 65):
        (hwmon / f"temp{i}_label").write_text("Ä" + "x" * 2998 + f"{i:02}\n", encoding="utf-8")
        (hwmon / f"temp{i}_input").write_text(f"{30000 + i}\n")
    app.wait_listening()
    ws = WebSocket()
    # The first samples may be without them: written while the service
    # starts, or read past the temperatures' budget on a busy machine.
    deadline = time.monotonic() + 15 * SLOW
    while True:
        temps = json.loads(ws.message()[0])["temps"]
        long_keys = [k for k in temps if k.startswith("nct6775_")]
        if len(long_keys) == 64 or time.monotonic() > deadline:
            break
    ws.close()
    assert len(long_keys) == 64, temps
    assert all(len(k.encode()) <= 64 for k in temps), temps
    assert all(k.startswith("nct6775_äxxx") for k in long_keys)
    assert sorted(temps[k] for k in long_keys) == [30 + i / 1000 for i in range(1, 65)]
    # /metrics names them the same way (a scrape whose reading came within
    # the temperatures' budget).
    deadline = time.monotonic() + 15 * SLOW
    while True:
        text = scrape(app)
        named = sum(f'sensor="{k}"' in text for k in long_keys)
        if named == 64 or time.monotonic() > deadline:
            break
    assert named == 64


def test_long_station_addresses_make_bounded_keys(cindra, netns, tools):
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev("phy#0\n\tInterface wlan0\n")
    long_a, long_b = "a" * 3000 + "1", "a" * 3000 + "2"
    tools.station_dump("wlan0", f"Station {long_a} (on wlan0)\n\tsignal:  \t-41 dBm\n"
                                f"Station {long_b} (on wlan0)\n\tsignal:  \t-42 dBm\n"
                                "Station 02:00:00:00:00:01 (on wlan0)\n\tsignal:  \t-43 dBm\n")
    app = cindra()
    assert app.get("/set/wlan0")[2] == b"OK"
    ws = WebSocket()
    deadline = time.monotonic() + 10 * SLOW
    while len(stations := json.loads(ws.message()[0])["wifi_clients"]) != 3:
        assert time.monotonic() < deadline, stations
    ws.close()
    assert stations["02:00:00:00:00:01"] == -43
    assert all(len(k) <= 64 for k in stations), stations
    assert sorted(v for k, v in stations.items() if k.startswith("aaaa")) == [-42, -41]


def test_an_iw_name_longer_than_any_interface_is_none(cindra, tools):
    tools.iw_dev("phy#0\n\tInterface wlan0\nphy#1\n\tInterface " + "w" * 8194 +
                 "\n\tInterface abcdefghijklmnop\n")
    app = cindra()
    # Discovery may finish after the service listens.
    app.wait_for_log("Detected WiFi interfaces: [wlan0]")
    status, _, body = app.get("/devices")
    assert status == 200
    assert "wlan0" in json.loads(body)
    assert all(len(name) <= 15 for name in json.loads(body))
