"""GET /metrics: the exposition format, checked by real parsers and scraped
by a real Prometheus server."""

import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from conftest import PORT, SLOW, WebSocket, between_samples, write_atomically

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


@pytest.fixture
def app(cindra, tools, netns):
    netns.add_pair("eth0", "wlan0")
    tools.iw_dev("phy#0\n\tInterface wlan0\n")
    tools.station_dump("wlan0", STATIONS)
    return cindra()


# Every figure a different number; the second station has a few only.
STATIONS = """Station 02:00:00:00:00:01 (on wlan0)
\tinactive time:\t310 ms
\trx bytes:\t128811
\trx packets:\t1051
\ttx bytes:\t54790
\ttx packets:\t340
\ttx retries:\t12
\ttx failed:\t3
\tsignal:  \t-48 [-50, -51] dBm
\tsignal avg:\t-49 [-51, -52] dBm
\ttx bitrate:\t866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2
\trx bitrate:\t650.0 MBit/s VHT-MCS 7 80MHz short GI VHT-NSS 2
\tconnected time:\t3605 seconds
Station 02:00:00:00:00:02 (on wlan0)
\tinactive time:\t20 ms
\tsignal:  \t-71 dBm
"""

STATION = ("station", "02:00:00:00:00:01")
STATION_FIGURES = {
    "cindra_wifi_station_signal_dbm": -48,
    "cindra_wifi_station_receive_bits_per_second": 650e6,
    "cindra_wifi_station_transmit_bits_per_second": 866.7e6,
    "cindra_wifi_station_receive_bytes_total": 128811,
    "cindra_wifi_station_transmit_bytes_total": 54790,
    "cindra_wifi_station_transmit_retries_total": 12,
    "cindra_wifi_station_transmit_failed_total": 3,
    "cindra_wifi_station_connected_seconds_total": 3605,
    "cindra_wifi_station_inactive_seconds": 0.31,
}


def scrape(app):
    status, headers, body = app.get("/metrics")
    assert status == 200
    assert headers["Content-Type"] == CONTENT_TYPE
    return body.decode()


def test_families_and_values(app, tmp_path):
    # A sensor whose name needs escaping in a label value.
    hwmon = app.sys_root / "class" / "hwmon" / "hwmon5"
    hwmon.mkdir()
    (hwmon / "name").write_text('od"d\\one\n')
    (hwmon / "temp1_input").write_text("30000\n")
    # eth0 stays selected: a scrape watches every wireless interface.
    deadline = time.monotonic() + 8 * SLOW
    while "cindra_wifi_station_signal_dbm" not in (text := scrape(app)):
        assert time.monotonic() < deadline, text
        time.sleep(0.3)
    from prometheus_client.parser import text_string_to_metric_families
    families = {f.name: f for f in text_string_to_metric_families(text)}
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value
               for f in families.values() for s in f.samples}
    assert families["cindra_cpu_seconds"].type == "counter"
    assert samples[("cindra_cpu_seconds_total", (("mode", "user"),))] == 562.57
    assert samples[("cindra_cpu_seconds_total", (("mode", "steal"),))] == 0.78
    assert samples[("cindra_memory_total_bytes", ())] == 8000000 * 1024
    assert samples[("cindra_memory_used_bytes", ())] == 3900000 * 1024
    assert samples[("cindra_disk_total_bytes", (("path", "/"),))] > 0
    assert samples[("cindra_temperature_celsius", (("sensor", "coretemp_core_0"),))] == 80.1
    assert samples[("cindra_temperature_celsius", (("sensor", 'od"d\\one'),))] == 30
    assert samples[("cindra_network_receive_bytes_total", (("device", "eth0"),))] == 2001
    assert samples[("cindra_network_transmit_bytes_total", (("device", "wlan0"),))] == 4009
    for name, value in STATION_FIGURES.items():
        assert samples[(name, (("device", "wlan0"), STATION))] == pytest.approx(value), name
    assert families["cindra_wifi_station_connected_seconds"].type == "counter"
    assert families["cindra_wifi_station_inactive_seconds"].type == "gauge"
    # A figure the tool did not print is no series, not a 0.
    other = (("device", "wlan0"), ("station", "02:00:00:00:00:02"))
    assert samples[("cindra_wifi_station_signal_dbm", other)] == -71
    assert samples[("cindra_wifi_station_inactive_seconds", other)] == 0.02
    assert ("cindra_wifi_station_receive_bytes_total", other) not in samples
    assert 'sensor="od\\"d\\\\one"' in text
    if shutil.which("promtool"):
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True)
        # The bitrates keep node_exporter's names, which its linter tells to
        # count in bytes; that remark (exit status 3: lint only) and no other.
        remarks = (check.stdout + check.stderr).decode().splitlines()
        expected = [f'cindra_wifi_station_{way}_bits_per_second use base unit "bytes" instead of '
                    '"bits"' for way in ("receive", "transmit")]
        assert sorted(line.strip() for line in remarks) == expected, remarks
        assert check.returncode == 3, remarks


def test_scraping_changes_no_dashboard_figure(app):
    ws = WebSocket()
    try:
        ws.message()
        # Between two samples: 4 s more busy time out of 10 s, 3000 bytes in.
        between_samples()
        stat = app.proc_root / "stat"
        fields = stat.read_text().splitlines()[0].split()
        user, idle = int(fields[1]), int(fields[4])
        first = fields[:]
        first[1], first[4] = str(user + 400), str(idle + 600)
        lines = stat.read_text().splitlines()
        lines[0] = " ".join(first)
        write_atomically(stat, "\n".join(lines) + "\n")
        dev = app.proc_root / "net" / "dev"
        write_atomically(dev, dev.read_text().replace("  eth0:    2001 ", "  eth0:    5001 "))
        for _ in range(5):
            scrape(app)
        deadline = time.monotonic() + 5 * SLOW
        while True:
            sample = json.loads(ws.message()[0])
            if sample["net_rx"] == 5001:
                break
            assert time.monotonic() < deadline
        # The rate spans the sampler's two readings, about a second apart
        # (a busy machine moves them); a scrape that stored its reading
        # would have made it 0. The CPU's share is of the counters alone.
        assert 1500 <= sample["net_rx_rate"] <= 6000, sample
        assert abs(sample["cpu_percent"] - 40) < 1e-9
    finally:
        ws.close()


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="needs Debian's prometheus")
def test_scraped_by_prometheus(app, tmp_path):
    config = tmp_path / "prometheus.yml"
    config.write_text(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: cindra
    static_configs:
      - targets: ["127.0.0.1:{PORT}"]
""")
    server = subprocess.Popen(
        ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         "--web.listen-address=127.0.0.1:9090"],
        stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "wb"))
    try:
        deadline = time.monotonic() + 60 * SLOW
        result = []
        while time.monotonic() < deadline and not result:
            time.sleep(1)
            query = urllib.parse.urlencode({"query": 'cindra_memory_total_bytes{job="cindra"}'})
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:9090/api/v1/query?{query}",
                                            timeout=5) as answer:
                    result = json.load(answer)["data"]["result"]
            except OSError:
                continue
        assert result, (tmp_path / "prometheus.log").read_text()[-2000:]
        assert float(result[0]["value"][1]) == 8000000 * 1024
        with urllib.request.urlopen("http://127.0.0.1:9090/api/v1/targets", timeout=5) as answer:
            targets = json.load(answer)["data"]["activeTargets"]
        assert targets[0]["health"] == "up", targets
        # Each station family as Prometheus stored it, labelled by interface
        # and station.
        for name, value in STATION_FIGURES.items():
            series = []
            while time.monotonic() < deadline and not series:
                query = urllib.parse.urlencode({"query": f'{name}{{job="cindra"}}'})
                with urllib.request.urlopen(f"http://127.0.0.1:9090/api/v1/query?{query}",
                                            timeout=5) as answer:
                    series = [r for r in json.load(answer)["data"]["result"]
                              if r["metric"].get("station") == STATION[1]]
                if not series:
                    time.sleep(1)
            assert series, name
            assert series[0]["metric"]["device"] == "wlan0"
            assert float(series[0]["value"][1]) == pytest.approx(value), name
    finally:
        server.terminate()
        server.wait(timeout=20)
    # Its scrapes went through the chain and were logged like any request.
    assert any('"/metrics"' in line for line in app.access_lines())
