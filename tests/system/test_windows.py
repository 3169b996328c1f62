"""Smoke test of the Windows executable under wine.

Runs only when CINDRA_WINDOWS_EXE names the .exe. Wine runs it in a network
namespace of the test's own, with interfaces of chosen names, so port 6969
is its own and other runs go on beside it. Under wine the adapters'
friendly names are the namespace's interface names, and there is no `iw`
for the Windows side to find. Wine's rundll32 hands the dashboard address to the host's xdg-open, so a fake one
first on PATH sees the browser opener's address.

The wine prefix is CINDRA_WINE_PREFIX, by default build/windows/wineprefix-smoke,
made on first use by scripts/wine-run; the test ends its own processes and
that prefix's wineserver.
"""

import json
import os
import pathlib
import re
import socket
import subprocess
import time

import pytest

from conftest import LOG_PREFIX, PORT, Namespace, WebSocket

REPO = pathlib.Path(__file__).resolve().parents[2]
EXE = os.environ.get("CINDRA_WINDOWS_EXE", "")
PREFIX = os.environ.get("CINDRA_WINE_PREFIX", str(REPO / "build" / "windows" / "wineprefix-smoke"))
WINE_RUN = REPO / "scripts" / "wine-run"
WINESERVER = "/usr/lib/wine/wineserver" if os.path.exists("/usr/lib/wine/wineserver") else "wineserver"
# A first start makes the wine prefix, which takes a while.
START_TIMEOUT = 120.0

pytestmark = pytest.mark.skipif(not EXE, reason="CINDRA_WINDOWS_EXE is not set")

IW_MISSING = 'Error detecting WiFi interfaces: exec: "iw": executable file not found in %PATH%'
KEYS = {"ts", "cpu_percent", "ram_total", "ram_used", "ram_percent", "disk_total",
        "disk_used", "disk_percent", "temps", "net_rx", "net_tx", "net_rx_rate",
        "net_tx_rate", "wifi_clients"}


def port_taken():
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", PORT)) == 0


class WindowsRun:
    """One run of cindra.exe under wine, its output in files."""

    def __init__(self, root: pathlib.Path, name="run"):
        self.root = root
        self.out_path = root / f"{name}.stdout"
        self.err_path = root / f"{name}.stderr"
        self.bin = root / "bin"
        self.opened = root / "opened.log"
        self.process = None

    def start(self):
        self.bin.mkdir(exist_ok=True)
        opener = self.bin / "xdg-open"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.opened}'\n")
        opener.chmod(0o755)
        env = {
            "PATH": f"{self.bin}:/usr/local/bin:/usr/bin:/bin",
            "HOME": str(self.root),
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            "WINEPREFIX": PREFIX,
        }
        self.process = subprocess.Popen(
            [str(WINE_RUN), "--prefix", PREFIX, EXE], env=env, cwd=self.root,
            stdin=subprocess.DEVNULL, stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"))
        return self

    def wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"cindra.exe exited with {self.process.returncode}:\n{self.stderr()}")
            if port_taken():
                return
            time.sleep(0.1)
        raise AssertionError("cindra.exe is not listening:\n" + self.stderr())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)

    def stdout_bytes(self):
        return self.out_path.read_bytes()

    def stderr_bytes(self):
        return self.err_path.read_bytes()

    def stderr(self):
        return self.stderr_bytes().decode("utf-8", "replace")

    def log_messages(self):
        return [m.group(1) for m in (re.match(LOG_PREFIX + "(.*)$", line)
                                     for line in self.stderr().split("\n")) if m]

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.1)
        return predicate()


def host_interface_names():
    """The interfaces of the namespace the test runs in (sysfs would show
    those of the namespace that mounted it)."""
    listing = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                             text=True).stdout
    return sorted(line.split(": ")[1].split("@")[0] for line in listing.splitlines())


@pytest.fixture(scope="module")
def namespace():
    with Namespace() as ns:
        ns.add_pair("eth0", "wlan0")
        yield ns


@pytest.fixture(scope="module")
def app(tmp_path_factory, namespace):
    assert not port_taken(), f"port {PORT} is taken in the test's own namespace"
    run = WindowsRun(tmp_path_factory.mktemp("windows")).start()
    try:
        run.wait_listening()
        # Discovery happens before listening; the lines are there by now.
        yield run
    finally:
        run.stop()
        # Services that wine started for the prefix (winedevice and the
        # like) go with its server; the prefix is this test's own.
        subprocess.run([WINESERVER, "-k"], env={**os.environ, "WINEPREFIX": PREFIX},
                       check=False, stderr=subprocess.DEVNULL)


def test_start_up_lines(app):
    messages = app.log_messages()
    assert len(messages) >= 3, app.stderr()
    assert re.fullmatch(r"Detected LAN interfaces: \[.*\]", messages[0]), messages
    assert messages[1] == IW_MISSING
    assert messages[2] == "Cindra listening on 0.0.0.0:6969"
    assert messages.count(IW_MISSING) == 1
    assert not any(m.startswith("Detected WiFi interfaces:") for m in messages)
    # Binary standard error: each line ends in a line feed alone.
    assert b"\r" not in app.stderr_bytes()


def test_devices_are_the_adapters(app):
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
        sock.sendall(b"GET /devices HTTP/1.1\r\nHost: 127.0.0.1:6969\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    head, body = answer.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Content-Type: application/json; charset=utf-8" in head
    devices = json.loads(body)
    # The LAN list alone, as logged: no wireless names without iw.
    logged = app.log_messages()[0][len("Detected LAN interfaces: ["):-1]
    assert " ".join(devices) == logged
    # Wine gives the host's interfaces as the adapters; loopback-like names go.
    expected = sorted(n for n in host_interface_names() if "lo" not in n.lower())
    assert sorted(devices) == expected


def test_samples_carry_real_values(app):
    ws = WebSocket(timeout=30)
    try:
        assert ws.head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
        samples = []
        for _ in range(3):
            payload, _ = ws.message()
            assert payload.endswith(b"\n")
            samples.append(json.loads(payload))
    finally:
        ws.close()
    for sample in samples:
        assert set(sample) == KEYS
        assert sample["ram_total"] > 0
        assert 0 < sample["ram_used"] <= sample["ram_total"]
        assert 0 <= sample["ram_percent"] <= 100
        assert sample["ram_percent"] == int(sample["ram_percent"])
        assert sample["disk_total"] > 0
        assert 0 <= sample["disk_used"] <= sample["disk_total"]
        assert 0 <= sample["disk_percent"] <= 100
        assert 0 <= sample["cpu_percent"] <= 100
        assert isinstance(sample["temps"], dict)
        assert sample["wifi_clients"] == {}
        assert abs(sample["ts"] - time.time()) < 60
    assert samples[0]["ts"] <= samples[1]["ts"] <= samples[2]["ts"]


def test_access_log_on_standard_output(app):
    assert app.wait_for(lambda: b'"/devices"' in app.stdout_bytes(), 10)
    out = app.stdout_bytes()
    lines = out.decode("utf-8", "replace").split("\n")
    assert any(re.match(r'\[CINDRA\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \|.*'
                        r'\| GET     +"/devices"$', line) for line in lines), out
    # A file is no terminal: no colour; binary mode: no carriage returns.
    assert b"\x1b[" not in out
    assert b"\r" not in out


def test_browser_opener(app):
    # rundll32 url.dll,FileProtocolHandler reaches the host's xdg-open
    # through wine's browser bridge, which may add a trailing slash.
    assert app.wait_for(lambda: app.opened.exists() and app.opened.read_text().strip(), 30)
    assert app.opened.read_text().strip().rstrip("/") == "http://127.0.0.1:6969"


def test_port_taken_ends_with_status_zero(app, tmp_path):
    second = WindowsRun(tmp_path, "second").start()
    try:
        status = second.process.wait(timeout=90)
    finally:
        second.stop()
    assert status == 0
    assert "listen tcp 0.0.0.0:6969: bind: " in second.stderr()
    # The first one serves on.
    assert app.process.poll() is None
