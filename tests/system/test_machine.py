"""What the machine gives: kernel files that are FIFOs, huge or slow, and
tools that hang. The samples keep coming one a second and /metrics answers;
the source that misbehaves is left out, and the log says so once."""

import os
import shutil
import threading
import time

import pytest

from conftest import HOST, SANITIZED, SLOW, between_samples, write_atomically
from slow_file import SlowFile

HUGE = 100 * 1024 * 1024


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def trees(tmp_path):
    """The fixture trees, copied where the run takes them from."""
    proc, sys = tmp_path / "proc", tmp_path / "sys"
    shutil.copytree(HOST / "proc", proc)
    shutil.copytree(HOST / "sys", sys)
    return proc, sys


def fifo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.unlink()
    os.mkfifo(path)


def huge(path):
    """A file of HUGE bytes that takes no room (a sparse one)."""
    path.unlink()
    with open(path, "wb") as f:
        f.truncate(HUGE)


def thermal_zones_only(sys):
    """No hwmon chips: the temperatures come from the thermal zones."""
    shutil.rmtree(sys / "class" / "hwmon")
    for zone, kind in (("thermal_zone0", "cpu-thermal"), ("thermal_zone1", "gpu-thermal")):
        (sys / "class" / "thermal" / zone).mkdir(parents=True)
        (sys / "class" / "thermal" / zone / "type").write_text(kind + "\n")
        (sys / "class" / "thermal" / zone / "temp").write_text("45000\n")


def net_class(sys):
    for index, name in enumerate(("eth0", "eth1"), start=2):
        (sys / "class" / "net" / name).mkdir(parents=True)
        (sys / "class" / "net" / name / "ifindex").write_text(f"{index}\n")


# Each case: what it does to the trees, the file it spoils (relative to its
# root), the source the log names, why it is refused, and which fields of
# the sample it leaves out.
def zone_fifo(proc, sys):
    thermal_zones_only(sys)
    fifo(sys / "class/thermal/thermal_zone0/temp")


def hwmon_fifo(proc, sys):
    fifo(sys / "class/hwmon/hwmon1/temp1_input")


def net_dev_fifo(proc, sys):
    fifo(proc / "net/dev")


def ifindex_fifo(proc, sys):
    net_class(sys)
    fifo(sys / "class/net/eth0/ifindex")


def stat_fifo(proc, sys):
    fifo(proc / "stat")


def meminfo_fifo(proc, sys):
    fifo(proc / "meminfo")


def huge_hwmon(proc, sys):
    huge(sys / "class/hwmon/hwmon1/temp1_input")


def huge_net_dev(proc, sys):
    huge(proc / "net/dev")


NOT_REGULAR = "not a regular file"
CASES = [
    # name, spoil, root, file, source, reason, left out
    ("zone-temp-fifo", zone_fifo, "sys", "class/thermal/thermal_zone0/temp", "Temperatures",
     NOT_REGULAR, "temps"),
    ("hwmon-input-fifo", hwmon_fifo, "sys", "class/hwmon/hwmon1/temp1_input", "Temperatures",
     NOT_REGULAR, "temps"),
    ("net-dev-fifo", net_dev_fifo, "proc", "net/dev", "Traffic counters", NOT_REGULAR,
     "traffic"),
    # The counters still count: only which device they are of is unknown.
    ("ifindex-fifo", ifindex_fifo, "sys", "class/net/eth0/ifindex", "Traffic counters",
     NOT_REGULAR, None),
    ("stat-fifo", stat_fifo, "proc", "stat", "CPU", NOT_REGULAR, "cpu"),
    ("meminfo-fifo", meminfo_fifo, "proc", "meminfo", "Memory", NOT_REGULAR, "memory"),
    ("huge-hwmon-input", huge_hwmon, "sys", "class/hwmon/hwmon1/temp1_input", "Temperatures",
     "more than 4096 bytes", "temps"),
    ("huge-net-dev", huge_net_dev, "proc", "net/dev", "Traffic counters",
     "more than 16777216 bytes", "traffic"),
]


def left_out(sample):
    """Which of the sample's sources are missing (the CPU's cannot be told:
    the fixture's counters stand still, so it reads 0 anyway)."""
    missing = set()
    if not sample["temps"]:
        missing.add("temps")
    if sample["net_rx"] == 0:
        missing.add("traffic")
    if sample["ram_total"] == 0:
        missing.add("memory")
    return missing


@pytest.mark.parametrize("name,spoil,root,relative,source,reason,field", CASES,
                         ids=[case[0] for case in CASES])
def test_a_refused_file_leaves_out_only_its_source(cindra, netns, tools, tmp_path, name, spoil,
                                                   root, relative, source, reason, field):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    proc, sys = trees(tmp_path)
    spoil(proc, sys)
    app = cindra()
    app.wait_for_samples(4)
    status, _, metrics = app.get("/metrics")
    assert status == 200
    samples = app.history()
    # One a second, each with the sources that did read.
    assert len({s["ts"] for s in samples}) == len(samples)
    latest = samples[-1]
    assert left_out(latest) == {"temps", "traffic", "memory"} & {field}, latest
    assert (b"cindra_cpu_seconds_total" in metrics) == (field != "cpu")
    assert (b"cindra_memory_total_bytes" in metrics) == (field != "memory")
    if field == "traffic":
        assert b"cindra_network_receive_bytes_total" not in metrics
    else:
        # eth0 is selected: its counters from the fixture.
        assert latest["net_rx"] == 2001, latest
    if field == "temps":
        assert b"cindra_temperature_celsius" not in metrics
    path = (proc if root == "proc" else sys) / relative
    line = f"{source}: refused {path}: {reason}"
    assert app.log_messages().count(line) == 1, app.stderr()
    # Refused at its open, a file holds up nothing; a huge one is read up to
    # its bound first, which on a slow build or a busy machine may take
    # longer than a source's budget.
    if reason == NOT_REGULAR:
        assert not [m for m in app.log_messages() if "still being read" in m], app.stderr()


def test_a_refusal_is_logged_again_after_the_file_was_good(cindra, netns, tools, tmp_path):
    tools.iw_dev("")
    proc, sys = trees(tmp_path)
    app = cindra()
    dev = proc / "net" / "dev"
    good = dev.read_text()
    line = f"Traffic counters: refused {dev}: not a regular file"
    for episode in (1, 2):
        fifo(dev)
        app.wait_for_log(line)
        count = len(app.history())
        app.wait_for_samples(count + 2)
        assert app.log_messages().count(line) == episode
        write_atomically(dev, good)
        assert app.wait_for(lambda: b"cindra_network_receive_bytes_total"
                            in app.get("/metrics")[2]), app.stderr()


def hanging_iw(tools, seconds):
    """An `iw dev` that answers after `seconds` (it ends by itself)."""
    script = tools.dir / "iw"
    script.write_text(f"#!/bin/sh\nexec sleep {seconds}\n")
    script.chmod(0o755)


@pytest.mark.parametrize("stat_is_fifo,iw_hangs", [(True, False), (False, True), (True, True)],
                         ids=["stat-fifo", "iw-hangs", "both"])
def test_listens_within_a_second_whatever_the_machine_does(cindra, netns, tools, tmp_path,
                                                           stat_is_fifo, iw_hangs):
    netns.add_pair("eth0", "eth1")
    proc, sys = trees(tmp_path)
    if stat_is_fifo:
        fifo(proc / "stat")
    if iw_hangs:
        hanging_iw(tools, 20 * SLOW)
    else:
        tools.iw_dev("")
    app = cindra(wait=False)
    app.wait_listening(timeout=1.0)
    status, _, body = app.get("/devices")
    assert status == 200
    # Discovery may finish after listening; the LAN names come first.
    assert app.wait_for(lambda: app.get("/devices")[2] == b'["eth0","eth1"]'), app.stderr()
    app.wait_for_samples(2)
    if iw_hangs:
        assert not [m for m in app.log_messages() if m.startswith("Detected WiFi interfaces:")]


class ByteASecond:
    """Writes one byte a second into a FIFO for as long as a reader keeps it
    open, as a slow driver answers."""

    def __init__(self, path):
        self.path = path
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.is_set():
            fd = os.open(self.path, os.O_WRONLY)  # until a reader opens it
            try:
                while not self.stop.is_set():
                    os.write(fd, b"4")
                    # The device's own pace, not a wait for the program.
                    self.stop.wait(1.0)
            except BrokenPipeError:
                pass  # the reader closed it
            finally:
                os.close(fd)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        # A reader of our own ends a wait in open().
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join(timeout=10)
        os.close(fd)


def test_a_slow_hwmon_input_holds_up_nothing(cindra, netns, tools, tmp_path):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    proc, sys = trees(tmp_path)
    source = sys / "class/hwmon/hwmon1/temp1_input"
    fifo(source)
    with ByteASecond(source):
        app = cindra()
        app.wait_for_samples(2)
        first = len(app.history())
        scrapes = []
        for _ in range(5):
            between_samples()
            scrapes.append(app.get("/metrics")[0])
        assert scrapes == [200] * 5
        app.wait_for_samples(first + 4, timeout=8.0)
        samples = app.history()
        assert all(s["temps"] == {} and s["ram_total"] > 0 for s in samples), samples
    assert app.log_messages().count(
        f"Temperatures: refused {source}: not a regular file") == 1, app.stderr()


# The service's own wait for a reading (200 ms), not the suite's.
OWN_BUDGET = {"CINDRA_READING_BUDGET": ""}


def stuck_line(source):
    return (f"Temperatures: {source} still being read after 200 ms; left out of the samples "
            "until it returns")


def returned_lines(app):
    return [m for m in app.log_messages()
            if m.startswith("Temperatures: answered again after ")
            and m.endswith(" s; back in the samples")]


def test_a_temperature_read_that_blocks_is_left_out_until_it_returns(cindra, netns, tools,
                                                                     tmp_path):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    proc, sys = trees(tmp_path)
    source = sys / "class/hwmon/hwmon1/temp1_input"
    with SlowFile(source, b"45000\n") as slow:
        app = cindra(env=OWN_BUDGET)
        app.wait_for_log(stuck_line(source))
        count = len(app.history())
        app.wait_for_samples(count + 3)
        scrapes = [app.get("/metrics") for _ in range(3)]
        assert [status for status, _, _ in scrapes] == [200] * 3
        assert all(b"cindra_temperature_celsius" not in body and b"cindra_memory_total_bytes"
                   in body for _, _, body in scrapes)
        # The other sources are in every sample; the stuck one in none.
        samples = app.history()
        assert all(s["ram_total"] > 0 and s["net_rx"] == 2001 for s in samples), samples
        assert all(s["temps"] == {} for s in samples[count - 1:]), samples
        # Neither the samples nor the scrapes started it again.
        assert slow.reads == 1
        assert app.log_messages().count(stuck_line(source)) == 1
        assert returned_lines(app) == []
        slow.release()
        assert app.wait_for(lambda: len(returned_lines(app)) == 1), app.stderr()
        assert app.wait_for(lambda: app.history()[-1]["temps"]), app.stderr()
    assert app.log_messages().count(stuck_line(source)) == 1


def test_a_driver_that_answers_a_byte_a_second_holds_up_nothing(cindra, netns, tools,
                                                                tmp_path):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    proc, sys = trees(tmp_path)
    source = sys / "class/hwmon/hwmon1/temp1_input"
    with SlowFile(source, b"45000\n", byte_every=1.0):
        app = cindra(env=OWN_BUDGET)
        app.wait_for_log(stuck_line(source))
        count = len(app.history())
        scrapes = []
        for _ in range(4):
            between_samples()
            scrapes.append(app.get("/metrics")[0])
        assert scrapes == [200] * 4
        app.wait_for_samples(count + 4)
        samples = app.history()
        assert len({s["ts"] for s in samples}) == len(samples)
        assert all(s["ram_total"] > 0 for s in samples), samples
        # Each whole read is an episode of its own: six bytes, six seconds.
        assert app.wait_for(lambda: len(returned_lines(app)) >= 1, timeout=12.0), app.stderr()
    stuck = app.log_messages().count(stuck_line(source))
    assert stuck - len(returned_lines(app)) in (0, 1), app.stderr()


@pytest.mark.alone
def test_memory_after_huge_files_comes_back(cindra, netns, tools, tmp_path):
    netns.add_pair("eth0", "eth1")
    tools.iw_dev("")
    proc, sys = trees(tmp_path)
    dev = proc / "net" / "dev"
    inputs = sys / "class/hwmon/hwmon1/temp1_input"
    originals = {dev: dev.read_text(), inputs: inputs.read_text()}
    app = cindra()
    app.wait_for_samples(3)
    pid = app.process.pid
    before = resident_kib(pid)
    peak = before
    for path in originals:
        huge(path)
    for line in (f"Traffic counters: refused {dev}: more than 16777216 bytes",
                 f"Temperatures: refused {inputs}: more than 4096 bytes"):
        app.wait_for_log(line)
    count = len(app.history())
    for n in range(1, 6):
        app.wait_for_samples(count + n)
        peak = max(peak, resident_kib(pid))
    for path, text in originals.items():
        write_atomically(path, text)
    assert app.wait_for(lambda: app.history()[-1]["net_rx"] == 2001
                        and app.history()[-1]["temps"]), app.stderr()
    count = len(app.history())
    app.wait_for_samples(count + 3)
    after = resident_kib(pid)
    print(f"\n[figures] 100 MB net/dev and temp1_input: resident {before} KiB before, "
          f"{peak} KiB at most during, {after} KiB after")
    # A sanitizer's shadow of the pages read stays, whatever the program gives back.
    if not SANITIZED:
        assert after - before < 8 * 1024, (before, peak, after)
