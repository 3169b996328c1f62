"""The amd64 package under a real systemd, in an emulated x86-64 Debian.

The guest (scripts/vm-image systemd amd64) is Debian's minbase with systemd
as PID 1, udev, systemd-networkd for eth0, iw and one mac80211_hwsim radio,
and a root shell on the serial console. The package goes in with dpkg -i,
maintainer scripts and all, and the host reaches the service through the
forwarded port only.
"""

import http.client
import json
import re
import time

import pytest

from conftest import REPO, PageWatch, Stream, get, wait_answering
from vm import Machine

DIST = REPO / "build" / "dist"


def package():
    found = sorted(DIST.glob("cindra_*_amd64.deb"))
    if not found:
        pytest.skip(f"no cindra_*_amd64.deb in {DIST} (make deb)")
    return found[-1]


@pytest.fixture(scope="module")
def guest():
    with Machine("systemd", "amd64", files={"/root/cindra.deb": package()}) as machine:
        state = machine.run("systemctl is-system-running --wait", timeout=180, check=False)[1]
        machine.system_state = state.strip()
        yield machine


def show(guest, prop):
    return guest.out(f"systemctl show -P {prop} cindra").strip()


def main_pid(guest):
    return int(show(guest, "MainPID"))


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.5)


def test_guest_boots_to_running(guest):
    assert guest.system_state == "running", guest.out("systemctl --failed")


def test_install_enables_and_starts_the_unit(guest):
    guest.out("dpkg -i /root/cindra.deb", timeout=120)
    assert guest.out("systemctl is-enabled cindra").strip() == "enabled"
    wait_for(lambda: guest.run("systemctl is-active cindra", check=False)[1].strip() == "active",
             30, "cindra.service active")
    status, body = wait_answering(guest.port)
    assert status == 200
    devices = json.loads(body)
    assert "eth0" in devices and "wlan0" in devices, devices


def test_runs_under_the_units_hardening(guest):
    pid = main_pid(guest)
    assert pid > 0
    status = dict(line.split(":\t", 1) for line in guest.out(f"cat /proc/{pid}/status").splitlines()
                  if ":\t" in line)
    uid = int(status["Uid"].split()[0])
    # DynamicUser=: a user of systemd's dynamic range, made up for the unit.
    assert 61184 <= uid <= 65519, status["Uid"]
    assert show(guest, "UID") == str(uid) and show(guest, "DynamicUser") == "yes"
    assert status["NoNewPrivs"].strip() == "1"
    assert status["Seccomp"].strip() == "2"  # SystemCallFilter=: a filter
    for caps in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[caps], 16) == 0, (caps, status[caps])
    mounts = guest.out(f"cat /proc/{pid}/mountinfo")
    root = [line for line in mounts.splitlines() if line.split()[4] == "/"]
    assert root and root[-1].split()[5].split(",")[0] == "ro", root  # ProtectSystem=strict
    assert re.search(r" /proc .*hidepid=invisible", mounts), mounts  # ProtectProc=
    # systemd applied every line: it names the unit when it ignores one.
    boot_log = guest.out("journalctl -b -o cat --no-pager | grep 'cindra.service:' || true")
    assert not re.search(r"Unknown|Ignoring|[Ii]nvalid|not supported", boot_log), boot_log

    # Under the system-call filter everything the program does still works:
    # a whole sample over the stream (files, statfs, the worker threads),
    # and both runs of iw over nl80211 as the made-up user with no
    # capability: the station on wlan1 is listed.
    station = guest.out("cat /sys/class/net/wlan1/address").strip()
    wait_for(lambda: station in guest.out("iw dev wlan0 station dump"), 60, "the station")
    assert get(guest.port, "/set/wlan0") == (200, b"OK")
    stream = Stream(guest.port)
    try:
        sample = stream.until(lambda s: list(s["wifi_clients"]) == [station], 20, station)
    finally:
        stream.close()
    assert sample["wifi_clients"][station] < 0
    mem_total = int(guest.out("sed -n 's/^MemTotal: *\\([0-9]*\\) kB$/\\1/p' /proc/meminfo"))
    assert sample["ram_total"] == mem_total * 1024
    assert sample["disk_total"] > 0 and sample["cpu_percent"] >= 0
    assert get(guest.port, "/set/eth0") == (200, b"OK")
    log = guest.out("journalctl -u cindra -o cat --no-pager")
    assert "Detected WiFi interfaces: [wlan1 wlan0]" in log, log
    # The test's own stream, closed above, ends with its line; nothing else
    # may report a failure.
    failures = [line for line in log.splitlines()
                if re.search(r"[Ee]rror|denied|not permitted", line) and "ws write error:" not in line]
    assert not failures, log


def test_segv_brings_a_restart(guest):
    before = main_pid(guest)
    guest.out("systemctl kill -s SEGV cindra")
    # Restart=on-failure, after RestartSec=.
    wait_for(lambda: show(guest, "ActiveState") == "active" and main_pid(guest) not in (0, before),
             30, "a new main process")
    assert show(guest, "NRestarts") == "1"
    status, _ = wait_answering(guest.port)
    assert status == 200
    log = guest.out("journalctl -u cindra -o cat --no-pager")
    # killed or dumped, as the core-dump limit has it
    assert re.search(r"Main process exited, code=(killed|dumped), status=11/SEGV", log), log


def test_journal_holds_the_programs_lines(guest):
    get(guest.port, "/devices")
    log = guest.out("journalctl -u cindra -o cat --no-pager")
    lines = log.splitlines()
    prefix = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
    # One start before the SEGV and one after it.
    assert len([l for l in lines if re.fullmatch(prefix + r"Detected LAN interfaces: \[.*eth0.*\]", l)]) == 2
    assert len([l for l in lines if re.fullmatch(prefix + "Cindra listening on 0.0.0.0:6969", l)]) == 2
    # The access log on standard output goes there too.
    assert any("/devices" in l and "200" in l for l in lines), log


def test_restart_under_an_open_page(guest):
    """`systemctl restart cindra` with a page open on wlan0: the page comes
    back by itself, live, with wlan0 still in its selector, its stream
    naming wlan0 and wlan0's station listed, although the new process has
    selected its first interface for everyone else."""
    station = guest.out("cat /sys/class/net/wlan1/address").strip()
    page = PageWatch("restart_watch.mjs", {"CINDRA_VM_PORT": str(guest.port),
                                           "CINDRA_VM_PICK": "wlan0", "CINDRA_VM_STATION": station})
    seen = page.seen
    try:
        wait_for(lambda: any(text == "ready" for _, text in seen) or page.poll() is not None,
                 120, "the page on wlan0")
        assert page.poll() is None, seen
        before = main_pid(guest)
        restarted = time.monotonic()
        guest.out("systemctl restart cindra")
        wait_for(lambda: show(guest, "ActiveState") == "active" and main_pid(guest) not in (0, before),
                 30, "a new main process")
        # Back on its own: live, on wlan0, with wlan0's station.
        def back():
            after = [json.loads(text) for at, text in seen if at > restarted + 1 and text.startswith("{")]
            return after and after[-1]["state"] == "live" and after[-1]["stations"] == [station] \
                and after[-1]["selected"] == "wlan0" and after[-1]["stream"].endswith("?dev=wlan0")
        wait_for(back, 60, "the page back on wlan0")
    finally:
        page.close()
    watched = [json.loads(text) for _, text in seen if text.startswith("{")]
    # Nothing ever showed another interface's figures under wlan0.
    assert all(w["selected"] == "wlan0" for w in watched), watched
    assert all(w["stations"] in ([], [station]) for w in watched), watched
    # The new process selected its first interface, and nobody asked it for another.
    log = guest.out("journalctl -u cindra -o cat --no-pager")
    assert "Selected interface: wlan0" not in log.split("Cindra listening")[-1], log


def test_remove_stops_and_removes(guest):
    guest.out("dpkg -r cindra", timeout=120)
    assert guest.run("systemctl is-active cindra", check=False)[1].strip() == "inactive"
    assert guest.run("test -e /usr/bin/cindra", check=False)[0] != 0
    assert guest.run("test -e /lib/systemd/system/cindra.service", check=False)[0] != 0
    assert "cindra" not in guest.out("cat /proc/[0-9]*/comm").split()
    with pytest.raises((OSError, http.client.HTTPException)):
        get(guest.port, "/devices", timeout=10)
