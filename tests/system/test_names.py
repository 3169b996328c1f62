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
    # iw was never asked about a name cut at the NUL.
    time.sleep(0.5)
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
    deadline = time.time() + 10 * SLOW
    while "cindra_wifi_station_signal_dbm" not in (text := scrape(app)):
        assert time.time() < deadline, text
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
