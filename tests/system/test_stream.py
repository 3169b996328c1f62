"""The live stream at /ws: handshake answers, cadence, sample form, ending."""

import json
import shutil
import socket
import time

import pytest

from conftest import HOST, PORT, SLOW, WS_ACCEPT, WebSocket, write_atomically, ws_request

CONNECTION = ("websocket: the client is not using the websocket protocol: "
              "'upgrade' token not found in 'Connection' header")
UPGRADE = ("websocket: the client is not using the websocket protocol: "
           "'websocket' token not found in 'Upgrade' header")
VERSION = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"
KEY = ("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
       "Base64 encoded value of 16-byte in length")

KEYS = ["ts", "cpu_percent", "ram_total", "ram_used", "ram_percent", "disk_total",
        "disk_used", "disk_percent", "temps", "net_rx", "net_tx", "net_rx_rate",
        "net_tx_rate", "wifi_clients"]


@pytest.fixture
def app(cindra, tools, netns):
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev("phy#0\n\tInterface wlan0\n")
    return cindra()


@pytest.mark.parametrize("headers,drop,status,reason", [
    ({}, ("Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"), 400,
     CONNECTION),
    ({"Connection": "keep-alive"}, (), 400, CONNECTION),
    ({}, ("Upgrade",), 400, UPGRADE),
    ({"Sec-WebSocket-Version": "8"}, (), 400, VERSION),
    ({"Origin": "http://localhost:6969"}, (), 403, None),
    ({"Sec-WebSocket-Key": "AAAAAAAAAAAAAAAAAAAA"}, (), 400, KEY),
])
def test_refusals(app, headers, drop, status, reason):
    ws = WebSocket(ws_request(headers, drop))
    head, body = ws.head, ws.buffer
    while len(body) < (12 if status == 400 else 10):
        chunk = ws.sock.recv(4096)
        if not chunk:
            break
        body += chunk
    ws.close()
    lines = head.decode().split("\r\n")
    assert lines[0].startswith(f"HTTP/1.1 {status} ")
    fields = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:] if ": " in l)}
    assert fields["content-type"] == "text/plain; charset=utf-8"
    assert fields["x-content-type-options"] == "nosniff"
    assert fields["sec-websocket-version"] == "13"
    assert body == (b"Bad Request\n" if status == 400 else b"Forbidden\n")
    if reason is None:
        assert app.wait_for(lambda: any(
            m.startswith("ws upgrade error: websocket: request origin not allowed")
            for m in app.log_messages())), app.stderr()
    else:
        app.wait_for_log(f"ws upgrade error: {reason}")


def test_plain_browser_get(app):
    status, headers, body = app.get("/ws")
    assert (status, body) == (400, b"Bad Request\n")
    assert headers["Sec-Websocket-Version"] == "13"
    app.wait_for_log(f"ws upgrade error: {CONNECTION}")


def test_upgrade_answer_is_exact(app):
    ws = WebSocket(ws_request({
        "Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket",
        "Origin": f"http://127.0.0.1:{PORT}",
        "Sec-WebSocket-Protocol": "chat", "Sec-WebSocket-Extensions": "permessage-deflate"}))
    try:
        assert ws.head == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           b"Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                           WS_ACCEPT.encode() + b"\r\n\r\n")
        fin, opcode, masked, payload = ws.frame()
        assert (fin, opcode, masked) == (True, 1, False)
    finally:
        ws.close()


@pytest.mark.alone
def test_samples_once_a_second(app):
    # A stream opened before the sampler's first sample waits for it; once it
    # runs, the first message comes a second after the 101.
    app.wait_for_samples()
    ws = WebSocket()
    opened = time.monotonic()
    try:
        arrivals = []
        for _ in range(4):
            payload, at = ws.message()
            arrivals.append(at)
            assert payload.endswith(b"}\n")
            sample = json.loads(payload)
            assert list(sample) == KEYS
        assert 0.5 <= arrivals[0] - opened <= 2.0 * SLOW
        for a, b in zip(arrivals, arrivals[1:]):
            assert 0.5 <= b - a <= 1.6 * SLOW
    finally:
        ws.close()


def test_sample_values(app):
    ws = WebSocket()
    try:
        sample = json.loads(ws.message()[0])
    finally:
        ws.close()
    assert abs(sample["ts"] - time.time()) < 5
    assert sample["ram_total"] == 8000000 * 1024
    assert sample["ram_used"] == 3900000 * 1024
    assert sample["ram_percent"] == 48.75
    assert sample["temps"] == {"coretemp_package_id_0": 80, "coretemp_core_0": 80.1, "acpitz": 60,
                               "<img src=x onerror=window.pwned=1>": 45.25}
    assert sample["disk_total"] > 0
    # eth0 is selected first: its counters and, since start-up, no traffic.
    assert (sample["net_rx"], sample["net_tx"]) == (2001, 2009)
    assert (sample["net_rx_rate"], sample["net_tx_rate"]) == (0, 0)
    assert sample["wifi_clients"] == {}


def test_rates_follow_the_counters(app):
    ws = WebSocket()
    try:
        ws.message()
        dev = app.proc_root / "net" / "dev"
        write_atomically(dev, dev.read_text().replace("  eth0:    2001 ", "  eth0:    5001 "))
        rate = None
        for _ in range(3):
            sample = json.loads(ws.message()[0])
            if sample["net_rx"] == 5001:
                rate = sample["net_rx_rate"]
                break
        # 3000 bytes over the time between the sampler's two readings, about
        # a second (a busy machine moves them): not 0, not all since start.
        assert rate is not None and 1500 <= rate <= 6000, rate
    finally:
        ws.close()


def test_data_before_handshake_complete(app):
    ws = WebSocket(extra=b"\x81\x80abcd")
    assert ws.head == b""
    ws.close()
    app.wait_for_log("ws upgrade error: websocket: client sent data before handshake is complete")


@pytest.mark.parametrize("sent,answered", [
    (b"\x03\xe8", b"\x03\xe8"),            # 1000: echoed
    (b"\x0f\xa0bye", b"\x0f\xa0"),         # 4000 with a reason: the code alone
    (b"", b""),                              # no code: none
    (b"\x03\xed", b""),                     # 1005 never goes on the wire: none
])
def test_a_close_frame_gets_a_close_frame_then_the_end(app, sent, answered):
    """A client's close is answered with a close (its code echoed when it is
    a valid one), after pings that get no pong; then the service ends the
    connection with a FIN, not a reset: the client reads to its end."""
    ws = WebSocket()
    try:
        ws.message()
        ws.send_frame(0x9, b"ping")
        ws.send_frame(0x8, sent)
        while True:
            fin, opcode, masked, payload = ws.frame()
            if opcode != 0x1:  # samples may come before the answer
                break
        assert (fin, opcode, masked, payload) == (True, 0x8, False, answered)
        # Then nothing but the end: b"" from recv, not ECONNRESET.
        ws.sock.shutdown(socket.SHUT_WR)
        assert ws.buffer == b""
        assert ws.sock.recv(4096) == b""
        # A stream that ended as it should is no error.
        assert app.wait_for(lambda: any('"/ws"' in l for l in app.access_lines()))
        assert not any(m.startswith("ws write error:") for m in app.log_messages())
    finally:
        ws.close()


def test_closed_client_ends_the_stream(app):
    ws = WebSocket()
    ws.message()
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    ws.close()
    assert app.wait_for(lambda: any(m.startswith("ws write error: write tcp ")
                                    for m in app.log_messages())), app.stderr()
    # The service goes on serving.
    assert app.get("/devices")[0] == 200


def test_viewers_get_each_sample_together(app):
    # Every sample goes to every stream the moment it is published.
    app.wait_for_samples()
    viewers = [WebSocket() for _ in range(3)]
    try:
        first = [json.loads(v.message()[0])["ts"] for v in viewers]
        newest = max(first)
        for v, ts in zip(viewers, first):
            while ts < newest:
                ts = json.loads(v.message()[0])["ts"]
        got = [v.message() for v in viewers]
        assert len({json.loads(payload)["ts"] for payload, _ in got}) == 1
        # The same sample to each, well before the next one is published.
        arrivals = [at for _, at in got]
        assert max(arrivals) - min(arrivals) < 0.5 * SLOW
    finally:
        for v in viewers:
            v.close()


def test_client_that_closes_ends_the_stream_without_a_write(app):
    # A close (FIN, no reset) is noticed at once, not by the next writes.
    ws = WebSocket()
    ws.message()
    ws.sock.shutdown(socket.SHUT_RDWR)
    closed = time.monotonic()
    ws.close()
    assert app.wait_for(lambda: any(m.startswith("ws write error: write tcp ")
                                    for m in app.log_messages()), timeout=3.0)
    # Before the next sample could have been written.
    assert time.monotonic() - closed < 0.9 * SLOW
    assert app.wait_for(lambda: any('"/ws"' in l for l in app.access_lines()))
    assert app.get("/devices")[0] == 200


@pytest.mark.slow
def test_a_slow_reader_that_keeps_reading_keeps_its_stream(cindra, tools, netns, tmp_path):
    """A viewer on a slow link that keeps reading is never cut, though one
    sample takes it longer than the write stall limit (30 s) to receive:
    each bit of progress starts that limit again."""
    tools.iw_dev("")
    # Samples of some 330 KB: a hundred sensors with long names.
    sys_root = tmp_path / "sys"
    shutil.copytree(HOST / "sys", sys_root)
    shutil.rmtree(sys_root / "class" / "hwmon")
    for i in range(110):
        zone = sys_root / "class" / "thermal" / f"thermal_zone{i}"
        zone.mkdir(parents=True)
        (zone / "type").write_text(f"zone{i:03d}-" + "t" * 3000 + "\n")
        (zone / "temp").write_text("40000\n")
    app = cindra()
    reader = socket.socket()
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    reader.connect(("127.0.0.1", PORT))
    try:
        reader.sendall(ws_request())
        reader.settimeout(15 * SLOW)
        # About 4 KB a second, paced on purpose: the kernel's buffers fill
        # first, then every sample is far from written 30 s after it began.
        received = 0
        start = time.monotonic()
        while time.monotonic() - start < 36:
            chunk = reader.recv(1024)
            assert chunk, f"the stream ended after {received} bytes:\n{app.stderr()}"
            received += len(chunk)
            time.sleep(0.25)
        assert received > 100_000
        assert not any(m.startswith("ws write error:") for m in app.log_messages()), app.stderr()
        assert not any('"/ws"' in line for line in app.access_lines()), app.stderr()
    finally:
        reader.close()


@pytest.mark.smoke
def test_stream_smoke(app):
    ws = WebSocket()
    try:
        sample = json.loads(ws.message()[0])
        assert list(sample) == KEYS
    finally:
        ws.close()


STATIONS = """Station 02:00:00:00:01:00 (on wlan0)
\tinactive time:\t310 ms
\tsignal:  \t-42 [-44, -45] dBm
\tsignal avg:\t-43 [-45, -46] dBm
Station 02:00:00:00:00:0a (on wlan0)
\tsignal:  \t-67 [-67] dBm
"""


def test_stations_follow_the_selection(app, tools):
    tools.station_dump("wlan0", STATIONS)
    ws = WebSocket()
    try:
        assert app.get("/set/wlan0")[2] == b"OK"

        def clients(want, limit=7.0):
            deadline = time.monotonic() + limit * SLOW
            while time.monotonic() < deadline:
                sample = json.loads(ws.message()[0])
                if sample["wifi_clients"] == want:
                    return sample
            raise AssertionError(f"no sample with {want}")

        sample = clients({"02:00:00:00:00:0a": -67, "02:00:00:00:01:00": -42})
        assert list(sample["wifi_clients"]) == ["02:00:00:00:00:0a", "02:00:00:00:01:00"]
        assert app.get("/set/eth0")[2] == b"OK"
        clients({})
    finally:
        ws.close()
    assert "dev wlan0 station dump" in tools.calls()
