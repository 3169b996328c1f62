#include "service/live/prometheus.hpp"

#include <cmath>

#include "common/utf8.hpp"
#include "hoststats/hoststats.hpp"
#include "service/devices/state.hpp"
#include "service/live/json.hpp"
#include "service/live/metrics.hpp"
#include "service/live/sources.hpp"
#include "service/os/workers.hpp"

namespace cindra::service {

namespace {

// Numbers as the shortest text that reads back the same (as the samples do).
void appendNumber(std::string& out, double value) {
  if (!json::appendFloat(out, value))
    out += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

struct Label {
  std::string_view Name;
  std::string_view Value;
};

void appendSeries(std::string& out, std::string_view name, std::initializer_list<Label> labels) {
  out += name;
  if (labels.size() == 0) return;
  out += '{';
  bool first = true;
  for (const Label& label : labels) {
    if (!first) out += ',';
    first = false;
    out += label.Name;
    out += "=\"";
    out += escapeLabelValue(label.Value);
    out += '"';
  }
  out += '}';
}

void sample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
            double value) {
  appendSeries(out, name, labels);
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

// Byte counts in full: a double would round them above 2^53.
void sample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
            std::uint64_t value) {
  appendSeries(out, name, labels);
  out += ' ';
  json::appendUint(out, value);
  out += '\n';
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Names come from outside (the selection, the kernel, iw); the exposition
  // is UTF-8, so invalid bytes become U+FFFD first.
  for (char c : text::toValidUTF8(value)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string renderPrometheus() {
  std::string out;
  out.reserve(4096);

  // Each on its own kind's thread, as the samples read them: what has not
  // answered within its budget is left out.
  SourceReading<std::expected<hoststats::CPUReading, std::string>> cpuReading(
      SourceKind::CPU, hoststats::readCPUTimes);
  SourceReading<std::expected<hoststats::MemoryUsage, std::string>> memoryReading(
      SourceKind::Memory, hoststats::readMemory);
  SourceReading<std::expected<hoststats::DiskUsage, std::string>> diskReading(
      SourceKind::Disk, [] { return hoststats::readDiskUsage("/"); });
  SourceReading<hoststats::Temperatures> temperatureReading(SourceKind::Temperatures,
                                                            hoststats::readTemperatures);
  SourceReading<hoststats::InterfaceCountersList> trafficReading(SourceKind::Traffic,
                                                                 hoststats::readInterfaceCounters);

  if (auto cpu = cpuReading.take().value_or(std::unexpected(std::string()))) {
    family(out, "cindra_cpu_seconds_total", "counter",
           "Seconds the CPUs spent in each mode since boot.");
    const std::pair<std::string_view, double> modes[] = {
        {"user", cpu->User},       {"nice", cpu->Nice},     {"system", cpu->System},
        {"idle", cpu->Idle},       {"iowait", cpu->Iowait}, {"irq", cpu->Irq},
        {"softirq", cpu->Softirq}, {"steal", cpu->Steal},
    };
    for (auto [mode, seconds] : modes)
      sample(out, "cindra_cpu_seconds_total", {{"mode", mode}}, seconds);
  }
  if (auto memory = memoryReading.take().value_or(std::unexpected(std::string()))) {
    family(out, "cindra_memory_total_bytes", "gauge", "Physical memory.");
    sample(out, "cindra_memory_total_bytes", {}, memory->Total);
    family(out, "cindra_memory_used_bytes", "gauge", "Physical memory in use.");
    sample(out, "cindra_memory_used_bytes", {}, memory->Used);
  }
  if (auto disk = diskReading.take().value_or(std::unexpected(std::string()))) {
    family(out, "cindra_disk_total_bytes", "gauge", "Size of the file system.");
    sample(out, "cindra_disk_total_bytes", {{"path", "/"}}, disk->Total);
    family(out, "cindra_disk_used_bytes", "gauge", "Used bytes of the file system.");
    sample(out, "cindra_disk_used_bytes", {{"path", "/"}}, disk->Used);
  }
  std::map<std::string, double> temps;
  if (auto temperatures = temperatureReading.take()) temps = sampleTemperatures(*temperatures);
  if (!temps.empty()) {
    family(out, "cindra_temperature_celsius", "gauge", "Temperature sensors.");
    for (const auto& [key, celsius] : temps)
      sample(out, "cindra_temperature_celsius", {{"sensor", key}}, celsius);
  }
  // Whatever entries came back, also those before a bad line.
  const hoststats::InterfaceCountersList counters =
      trafficReading.take().value_or(hoststats::InterfaceCountersList{});
  if (!counters.Entries.empty()) {
    family(out, "cindra_network_receive_bytes_total", "counter", "Bytes received.");
    for (const auto& entry : counters.Entries)
      sample(out, "cindra_network_receive_bytes_total", {{"device", entry.Name}},
             entry.BytesReceived);
    family(out, "cindra_network_transmit_bytes_total", "counter", "Bytes sent.");
    for (const auto& entry : counters.Entries)
      sample(out, "cindra_network_transmit_bytes_total", {{"device", entry.Name}}, entry.BytesSent);
  }
  // The monitor's stations of the selected interface.
  const std::string device = state::selectedDevice.snapshot();
  const service::WiFiClients stations = state::wifiStations.snapshot(device);
  if (!stations.empty()) {
    family(out, "cindra_wifi_station_signal_dbm", "gauge",
           "Signal of each wireless station on the selected interface.");
    for (const auto& [station, signal] : stations)
      sample(out, "cindra_wifi_station_signal_dbm", {{"device", device}, {"station", station}},
             static_cast<double>(signal));
  }
  return out;
}

}  // namespace cindra::service
