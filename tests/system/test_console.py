"""The router's console: start-up lines, the access log, colour."""

import os
import re
import select
import socket
import threading
import time

import pytest

from conftest import LOG_PREFIX, PORT, SANITIZED, SLOW, Cindra, WebSocket

ACCESS = re.compile(
    r"^\[CINDRA\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \|(?P<sc>(\x1b\[[0-9;]+m)?) "
    r"(?P<status>[ \d]{3}) (?P<r1>(\x1b\[0m)?)\| (?P<latency>[ .\dµnmhs]{13,}) \| "
    r"(?P<client>.{15,}) \|(?P<mc>(\x1b\[[0-9;]+m)?) (?P<method>\S+ *) (?P<r2>(\x1b\[0m)?) "
    r"(?P<path>\".*\")$")


@pytest.fixture
def quiet_tools(tools):
    tools.iw_dev("")
    return tools


def test_debug_start_up_lines(cindra, quiet_tools):
    app = cindra()
    assert app.wait_for(lambda: any("Listening and serving" in l for l in app.stdout_lines()))
    lines = app.stdout_lines()
    assert lines[0].startswith("[CINDRA-debug] [WARNING] ") and "stages already attached" in lines[0]
    assert lines[1] == ""
    assert lines[2].startswith("[CINDRA-debug] [WARNING] Running in \"debug\" mode.")
    assert "CINDRA_MODE=release" in lines[3]
    assert lines[4] == ""
    routes = [l for l in lines if l.startswith("[CINDRA-debug] GET ")]
    assert routes == [
        "[CINDRA-debug] GET    /                         --> cindra/service.servePage (3 handlers)",
        "[CINDRA-debug] GET    /devices                  --> cindra/service.serveDevices (3 handlers)",
        "[CINDRA-debug] GET    /set/:dev                 --> cindra/service.selectInterface (3 handlers)",
        "[CINDRA-debug] GET    /ws                       --> cindra/service.handleWS (3 handlers)",
        "[CINDRA-debug] GET    /metrics                  --> cindra/service.servePrometheus (3 handlers)",
        "[CINDRA-debug] GET    /history                  --> cindra/service.serveHistory (3 handlers)",
    ]
    proxy = [i for i, l in enumerate(lines) if "Forwarding headers" in l]
    assert proxy and proxy[0] > lines.index(routes[-1])
    assert lines[-1] == "[CINDRA-debug] Listening and serving HTTP on 0.0.0.0:6969"
    # Standard error has a queue and a writer of its own.
    app.wait_for_log("Cindra listening on 0.0.0.0:6969")


def test_release_mode_is_quiet(cindra, quiet_tools):
    app = cindra(env={"CINDRA_MODE": "release"})
    app.get("/devices/")
    app.get("/devices")
    assert app.wait_for(lambda: len(app.access_lines()) == 1)
    assert not any(l.startswith("[CINDRA-debug]") for l in app.stdout_lines())
    assert "Cindra listening on 0.0.0.0:6969" in app.log_messages()


def test_access_log_lines(cindra, quiet_tools):
    app = cindra()
    app.get("/devices?x=1")
    app.get("/nothing")
    app.get("/devices/")  # a redirect: no line
    app.request("POST", "/set/eth0", body=b"")
    app.get("/set/a%22b%5Cc%0A", headers={"X-Forwarded-For": "203.0.113.9"})
    assert app.wait_for(lambda: len(app.access_lines()) == 4)
    # And no line for the redirect comes after them.
    time.sleep(0.3 * SLOW)
    lines = app.access_lines()
    assert len(lines) == 4, lines
    parsed = [ACCESS.match(l) for l in lines]
    assert all(parsed), lines
    assert [(m["status"], m["method"].strip(), m["path"]) for m in parsed] == [
        ("200", "GET", '"/devices?x=1"'),
        ("404", "GET", '"/nothing"'),
        ("404", "POST", '"/set/eth0"'),
        ("200", "GET", r'"/set/a\"b\\c\n"'),
    ]
    assert parsed[0]["client"].strip() == "127.0.0.1"
    # Forwarding headers are believed from a proxy on this machine.
    assert parsed[3]["client"].strip() == "203.0.113.9"
    assert all(m["sc"] == "" and m["mc"] == "" for m in parsed)
    assert "redirecting request 301: /devices --> /devices" in app.stdout()


def test_stream_logged_when_it_ends(cindra, quiet_tools):
    app = cindra()
    ws = WebSocket()
    ws.message()
    # Not while it is open, though it has been served.
    time.sleep(0.3 * SLOW)
    assert app.access_lines() == []
    ws.close()
    assert app.wait_for(lambda: len(app.access_lines()) == 1, timeout=6)
    m = ACCESS.match(app.access_lines()[0])
    assert m and m["status"] == "200" and m["path"] == '"/ws"'
    assert m["latency"].strip().endswith("s") and not m["latency"].strip().endswith("ms")


def test_colour_on_a_terminal(cindra, quiet_tools, tmp_path):
    app = Cindra(tmp_path, quiet_tools, terminal=True, env={"TERM": "xterm"}).start()
    try:
        app.get("/devices")
        app.get("/nothing")
        assert app.wait_for(lambda: len(app.access_lines()) == 2)
        first, second = app.access_lines()
        assert "|\x1b[97;42m 200 \x1b[0m|" in first and "|\x1b[97;44m GET     \x1b[0m " in first
        assert "|\x1b[90;43m 404 \x1b[0m|" in second
    finally:
        app.stop()


def test_no_colour_for_dumb_terminal(cindra, quiet_tools, tmp_path):
    app = Cindra(tmp_path, quiet_tools, terminal=True, env={"TERM": "dumb"}).start()
    try:
        app.get("/devices")
        assert app.wait_for(lambda: len(app.access_lines()) == 1)
        assert "\x1b[" not in app.access_lines()[0]
    finally:
        app.stop()


def _read_until(fd, data, pattern, timeout):
    """Reads the pipe until `pattern` matches what has been read."""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, data):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.slow
@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_stopped_console_never_stops_the_service(cindra, quiet_tools, stream):
    """The console is a pipe whose reader has stopped (a paused terminal,
    `| less`): long lines fill it, the honest client is still served, and
    once reading resumes one line tells how many lines were dropped."""
    read_end, write_end = os.pipe()
    fd = 1 if stream == "stdout" else 2
    app = cindra(preexec=lambda: os.dup2(write_end, fd))
    os.close(write_end)
    ws = WebSocket()
    ws.message()

    samples = []
    def watch():
        try:
            while True:
                samples.append(ws.message()[1])
        except OSError:
            pass
    threading.Thread(target=watch, daemon=True).start()

    # Each of these writes a line of about 60 kB to the stopped stream.
    attacks = 40
    route = "/x" if stream == "stdout" else "/set/x"
    def attack():
        with socket.create_connection(("127.0.0.1", PORT), timeout=30 * SLOW) as s:
            for i in range(attacks):
                s.sendall(f"GET {route}{i:05d}{'a' * 60000} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                answer = b""
                while b"\r\n\r\n" not in answer:
                    answer += s.recv(65536)
    attacker = threading.Thread(target=attack)
    started = time.monotonic()
    attacker.start()

    latencies = []
    while attacker.is_alive() or time.monotonic() - started < 4 * SLOW:
        t0 = time.monotonic()
        assert app.get("/devices")[0] == 200
        latencies.append(time.monotonic() - t0)
        time.sleep(0.05)
    attacker.join(timeout=30 * SLOW)
    assert not attacker.is_alive()
    stopped_for = time.monotonic() - started
    received = sum(1 for t in samples if t > started)
    worst = max(latencies)
    print(f"\n{stream} stopped {stopped_for:.1f} s: {len(latencies)} /devices requests, "
          f"worst {worst * 1000:.1f} ms; {received} stream samples")
    assert worst < (3.0 if SANITIZED else 1.0) * SLOW
    assert received >= int(stopped_for) - 2

    # The reader resumes: every line whole, in order, the overflow told once.
    notice = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d console: (\d+) lines? dropped: " \
             rb"the console was not being read\n"
    data = _read_until(read_end, b"", notice, 10 * SLOW)
    m = re.search(notice, data)
    assert m, data[-2000:]
    before = data[:m.start()].decode("utf-8").splitlines()
    dropped = int(m.group(1))
    long_lines = [l for l in before if "a" * 60000 in l]
    numbers = [int(re.search(r"x(\d{5})a", l).group(1)) for l in long_lines]
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)
    if stream == "stdout":
        access = [l for l in before if "[CINDRA] " in l]
        assert all(ACCESS.match(l) for l in access)
        assert all(len(l) > 60000 and l.endswith(f'aaaa"') for l in long_lines)
        assert len(access) + dropped == attacks + len(latencies)
    else:
        assert all(re.match(LOG_PREFIX, l) for l in before)
        assert all(l.endswith("a" * 100) for l in long_lines)
        assert len(long_lines) + dropped == attacks
    assert dropped > 0

    # Lines after the gap go out as they come.
    app.get("/set/after")
    rest = _read_until(read_end, data[m.end():], rb"/set/after\"\n" if stream == "stdout"
                       else rb"Selected interface: after\n", 10 * SLOW)
    assert b"after" in rest, rest
    ws.close()
    os.close(read_end)
