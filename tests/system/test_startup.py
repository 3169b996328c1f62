"""Start-up, interface discovery, the browser opener and the HTTP endpoints."""

import json
import socket
import time

import pytest

from conftest import PORT, SLOW

IW_WLAN0 = "phy#0\n\tInterface wlan0\n\t\tifindex 3\n\t\ttype managed\n"


def discovery_lines(app):
    """Discovery's two lines, in their order, once the second has come: the
    service listens before a slow `iw` has answered, and the console writes
    on a thread of its own."""
    def lines():
        return [m for m in app.log_messages() if m.startswith(("Detected ", "Error detecting "))]

    app.wait_for(lambda: len(lines()) >= 2)
    return lines()


@pytest.mark.smoke
def test_only_loopback(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    status, headers, body = app.get("/devices")
    assert status == 200
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    assert body == b"[]"
    assert discovery_lines(app) == [
        "Detected LAN interfaces: []",
        "Detected WiFi interfaces: []",
    ]
    messages = app.log_messages()
    assert "Cindra listening on 0.0.0.0:6969" in messages
    assert messages[0] == "Detected LAN interfaces: []"


@pytest.mark.smoke
def test_wired_and_wireless(cindra, netns, tools):
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev(IW_WLAN0)
    app = cindra()
    assert json.loads(app.get("/devices")[2]) == ["eth0", "wlan0", "wlan0"]
    assert discovery_lines(app) == [
        "Detected LAN interfaces: [eth0 wlan0]",
        "Detected WiFi interfaces: [wlan0]",
    ]
    assert tools.calls()[0] == "dev"


def test_wireless_name_with_lo_only_in_wireless_list(cindra, netns, tools):
    netns.add_pair("wlo1", "loopy")
    tools.iw_dev("phy#0\r\n\tInterface wlo1\r\n")
    app = cindra()
    assert json.loads(app.get("/devices")[2]) == ["wlo1"]
    assert discovery_lines(app) == [
        "Detected LAN interfaces: []",
        "Detected WiFi interfaces: [wlo1]",
    ]


def test_names_in_capitals(cindra, netns, tools):
    # Linux names cannot hold spaces; capitals are kept as reported.
    netns.add_pair("ENP3S0", "LOcal0")
    tools.iw_dev("")
    app = cindra()
    assert json.loads(app.get("/devices")[2]) == ["ENP3S0"]
    assert app.log_messages()[0] == "Detected LAN interfaces: [ENP3S0]"


def test_without_iw(cindra, netns, tmp_path):
    from conftest import Cindra, FakeTools
    netns.add_pair("eth0", "eth1")
    tools = FakeTools(tmp_path / "no-iw", iw=False)
    app = Cindra(tmp_path, tools).start()
    try:
        assert json.loads(app.get("/devices")[2]) == ["eth0", "eth1"]
        assert discovery_lines(app)[1] == (
            'Error detecting WiFi interfaces: exec: "iw": executable file not found in $PATH')
        assert not any(m.startswith("Detected WiFi interfaces:") for m in app.log_messages())
    finally:
        app.stop()


def test_iw_failing(cindra, netns, tools):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev(IW_WLAN0, status=3)
    app = cindra()
    # Whatever it printed before failing is dropped.
    assert json.loads(app.get("/devices")[2]) == ["eth0", "eth1"]
    assert discovery_lines(app)[1] == "Error detecting WiFi interfaces: exit status 3"


def test_select_interface(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    status, headers, body = app.get("/set/Ethernet%202")
    assert (status, body) == (200, b"OK")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    app.wait_for_log("Selected interface: Ethernet 2")
    # Decoded once: %2541 selects the name %41, whatever the list holds.
    assert app.get("/set/%2541")[2] == b"OK"
    app.wait_for_log("Selected interface: %41")
    assert app.get("/set/a%2Fb")[0] == 404


def test_router_answers(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    for target in ["/set", "/set/", "/set/a/b", "/Devices", "/nothing", "//devices"]:
        status, headers, body = app.get(target)
        assert (status, body) == (404, b"404 page not found"), target
        assert headers["Content-Type"] == "text/plain"
    assert app.get("/devices?x=1")[0] == 200
    for target, location in [("/devices/", "/devices"), ("/ws/", "/ws"),
                             ("/set/a/", "/set/a"), ("/devices/?x=1", "/devices?x=1")]:
        status, headers, body = app.get(target)
        assert status == 301, target
        assert headers["Location"] == location
        assert headers["Content-Type"] == "text/html; charset=utf-8"
        assert f'href="{location}"'.encode() in body
    status, headers, _ = app.get("/devices/", headers={"X-Forwarded-Prefix": "/board/../api"})
    assert (status, headers["Location"]) == (301, "/api/devices")


def test_only_get_has_routes(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    status, headers, body = app.request("HEAD", "/")
    assert (status, body) == (404, b"")
    status, _, body = app.request("POST", "/set/eth0", body=b"")
    assert (status, body) == (404, b"404 page not found")
    assert app.request("POST", "/devices/")[0] == 404
    # Nor a moment later.
    time.sleep(0.2 * SLOW)
    assert not any(m.startswith("Selected interface:") for m in app.log_messages())


def test_page_is_served(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    status, headers, body = app.get("/")
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert body.startswith(b"\n<!DOCTYPE html>")
    assert b"<title>Cindra - Network &amp; System Monitor</title>" in body


def test_keep_alive_and_http10(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5 * SLOW) as s:
        s.sendall(b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /set/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while data.count(b"HTTP/1.1 200 OK") < 2:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    with socket.create_connection(("127.0.0.1", PORT), timeout=5 * SLOW) as s:
        s.sendall(b"GET /devices HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"\r\n\r\n[]")


def test_oversized_request_head(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    with socket.create_connection(("127.0.0.1", PORT), timeout=5 * SLOW) as s:
        s.sendall(b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 431 ")
    assert app.get("/devices")[0] == 200


def test_port_taken(cindra, tools):
    tools.iw_dev("")
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", PORT))
    blocker.listen()
    try:
        app = cindra(wait=False)
        assert app.process.wait(timeout=10 * SLOW) == 0
        assert "Cindra listening on 0.0.0.0:6969" in app.log_messages()
        assert "[CINDRA-debug] [ERROR] listen tcp 0.0.0.0:6969: bind: address already in use" \
            in app.stderr().splitlines()
        # Nor does a browser it started before its exit write later.
        time.sleep(1.0 * SLOW)
        assert tools.opened() == []
    finally:
        blocker.close()


def test_browser_opened_once_after_delay(cindra, tools):
    tools.iw_dev("")
    app = cindra()
    assert app.wait_for(tools.opened), app.stderr()
    # And no second time a moment later.
    time.sleep(0.5 * SLOW)
    opened = tools.opened()
    assert len(opened) == 1
    at, url = opened[0].split(" ", 1)
    assert url == "http://127.0.0.1:6969"
    assert 0.6 <= float(at) - app.started_at <= 3.0 * SLOW


def test_arguments_ignored(cindra, tools):
    tools.iw_dev("")
    app = cindra(args=["--port", "8080", "-h", "extra"])
    assert app.get("/devices")[2] == b"[]"


def test_invalid_mode_stops_the_program(cindra, tools):
    tools.iw_dev("")
    app = cindra(wait=False, env={"CINDRA_MODE": "verbose"})
    assert app.process.wait(timeout=10 * SLOW) != 0
    err = app.stderr()
    assert "verbose" in err and "debug release test" in err
    assert "Detected LAN interfaces" not in err
