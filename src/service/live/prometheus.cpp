#include "service/live/prometheus.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>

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

// One family of station figures: each interface's stations that have it.
template <class Figure>
void stationFamily(std::string& out, const std::map<std::string, StationLinks>& byInterface,
                   std::string_view name, std::string_view type, std::string_view help,
                   Figure figure) {
  bool any = false;
  for (const auto& [device, stations] : byInterface) {
    for (const auto& [station, link] : stations) {
      const auto value = figure(link);
      if (!value) continue;
      if (!any) family(out, name, type, help);
      any = true;
      sample(out, name, {{"device", device}, {"station", station}}, *value);
    }
  }
}

// A division, not a product with 1e-3, so that 7568 ms is 7.568 s exactly
// as written and not 7.5680000000000005.
template <class Count>
std::optional<double> asDouble(const std::optional<Count>& value, double divisor = 1) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value) / divisor;
}

std::optional<double> bitsPerSecond(const std::optional<LinkRate>& rate) {
  if (!rate) return std::nullopt;
  return rate->Mbps * 1e6;
}

// The monitor's stations of every interface it keeps (while /metrics is
// scraped, every wireless one), every station a dump gives (not only the
// strongest, as a sample holds), as node_exporter's wifi collector names
// them. The counters are the driver's: they start again when a station
// associates anew.
void appendStations(std::string& out, const std::map<std::string, StationLinks>& byInterface) {
  stationFamily(out, byInterface, "cindra_wifi_station_signal_dbm", "gauge",
                "Signal of each associated wireless station.",
                [](const StationLink& link) { return asDouble(link.Signal); });
  stationFamily(out, byInterface, "cindra_wifi_station_receive_bits_per_second", "gauge",
                "Bitrate of the last frames received from the station.",
                [](const StationLink& link) { return bitsPerSecond(link.ReceiveRate); });
  stationFamily(out, byInterface, "cindra_wifi_station_transmit_bits_per_second", "gauge",
                "Bitrate of the last frames sent to the station.",
                [](const StationLink& link) { return bitsPerSecond(link.TransmitRate); });
  stationFamily(out, byInterface, "cindra_wifi_station_receive_bytes_total", "counter",
                "Bytes received from the station.",
                [](const StationLink& link) { return link.ReceiveBytes; });
  stationFamily(out, byInterface, "cindra_wifi_station_transmit_bytes_total", "counter",
                "Bytes sent to the station.",
                [](const StationLink& link) { return link.TransmitBytes; });
  stationFamily(out, byInterface, "cindra_wifi_station_transmit_retries_total", "counter",
                "Retries of frames sent to the station.",
                [](const StationLink& link) { return link.TransmitRetries; });
  stationFamily(out, byInterface, "cindra_wifi_station_transmit_failed_total", "counter",
                "Frames sent to the station that failed.",
                [](const StationLink& link) { return link.TransmitFailed; });
  stationFamily(out, byInterface, "cindra_wifi_station_connected_seconds_total", "counter",
                "Seconds the station has been associated.",
                [](const StationLink& link) { return link.ConnectedSeconds; });
  stationFamily(out, byInterface, "cindra_wifi_station_inactive_seconds", "gauge",
                "Seconds since the station was last heard or sent to.",
                [](const StationLink& link) { return asDouble(link.InactiveMilliseconds, 1000); });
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
  appendStations(out, state::wifiStations.all());
  return out;
}

}  // namespace cindra::service
