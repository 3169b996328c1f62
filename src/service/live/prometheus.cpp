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
#include "service/live/sample_figures.hpp"
#include "service/live/sources.hpp"
#include "service/os/workers.hpp"

namespace cindra::service {

namespace {

// Numbers as the shortest text that reads back the same (as the samples do).
void appendNumber(std::string& out, double value) {
  // A failed appendFloat has appended nothing, so the word written here stands alone. NaN is
  // tested first because NaN > 0 is false and would otherwise come out as -Inf.
  if (!json::appendFloat(out, value))
    out += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
}

void family(std::string& out, const Family& family) {
  out += "# HELP ";
  out += family.Name;
  out += ' ';
  out += family.Help;
  out += "\n# TYPE ";
  out += family.Name;
  out += ' ';
  out += family.Type;
  out += '\n';
}

// Holds views only, so the strings behind them must live until the sample call returns.
struct Label {
  std::string_view Name;
  std::string_view Value;
};

void appendSeries(std::string& out, const Family& family, std::initializer_list<Label> labels) {
  out += family.Name;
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

void sample(std::string& out, const Family& family, std::initializer_list<Label> labels,
            double value) {
  appendSeries(out, family, labels);
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

// Byte counts in full: a double would round them above 2^53.
void sample(std::string& out, const Family& family, std::initializer_list<Label> labels,
            std::uint64_t value) {
  appendSeries(out, family, labels);
  out += ' ';
  json::appendUint(out, value);
  out += '\n';
}

// One family of station figures: each interface's stations that have it.
template <class Read>
void stationFamily(std::string& out, const std::map<std::string, StationLinks>& byInterface,
                   const Family& exposed, Read read) {
  bool any = false;
  for (const auto& [device, stations] : byInterface) {
    for (const auto& [station, link] : stations) {
      const auto value = read(link);
      if (!value) continue;
      if (!any) family(out, exposed);
      any = true;
      sample(out, exposed, {{"device", device}, {"station", station}}, *value);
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
  stationFamily(out, byInterface, families::StationSignal,
                [](const StationLink& link) { return asDouble(link.Signal); });
  stationFamily(out, byInterface, families::StationReceiveBitrate,
                [](const StationLink& link) { return bitsPerSecond(link.ReceiveRate); });
  stationFamily(out, byInterface, families::StationTransmitBitrate,
                [](const StationLink& link) { return bitsPerSecond(link.TransmitRate); });
  stationFamily(out, byInterface, families::StationReceiveBytes,
                [](const StationLink& link) { return link.ReceiveBytes; });
  stationFamily(out, byInterface, families::StationTransmitBytes,
                [](const StationLink& link) { return link.TransmitBytes; });
  stationFamily(out, byInterface, families::StationTransmitRetries,
                [](const StationLink& link) { return link.TransmitRetries; });
  stationFamily(out, byInterface, families::StationTransmitFailed,
                [](const StationLink& link) { return link.TransmitFailed; });
  stationFamily(out, byInterface, families::StationConnected,
                [](const StationLink& link) { return link.ConnectedSeconds; });
  stationFamily(out, byInterface, families::StationInactive,
                [](const StationLink& link) { return asDouble(link.InactiveMilliseconds, 1000); });
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Names come from outside (the selection, the kernel, iw); the exposition
  // is UTF-8, so invalid bytes become U+FFFD first.
  for (char c : text::toValidUTF8(value)) {
    // Checking single bytes is enough: in valid UTF-8 every byte of a multi-byte character is 0x80
    // or above, so none can match these three. A value a"b becomes a\"b, and a line feed becomes a
    // backslash and an n, which keeps the sample on one line.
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
      SourceKind::Disk, [] { return hoststats::readDiskUsage(sampledFileSystem); });
  SourceReading<hoststats::Temperatures> temperatureReading(SourceKind::Temperatures,
                                                            hoststats::readTemperatures);
  SourceReading<hoststats::InterfaceCountersList> trafficReading(SourceKind::Traffic,
                                                                 hoststats::readInterfaceCounters);

  if (auto cpu = cpuReading.take().value_or(std::unexpected(std::string()))) {
    family(out, families::CPUSeconds);
    const std::pair<std::string_view, double> modes[] = {
        {"user", cpu->User},       {"nice", cpu->Nice},     {"system", cpu->System},
        {"idle", cpu->Idle},       {"iowait", cpu->Iowait}, {"irq", cpu->Irq},
        {"softirq", cpu->Softirq}, {"steal", cpu->Steal},
    };
    for (auto [mode, seconds] : modes) sample(out, families::CPUSeconds, {{"mode", mode}}, seconds);
  }
  if (auto memory = memoryReading.take().value_or(std::unexpected(std::string()))) {
    family(out, families::MemoryTotal);
    sample(out, families::MemoryTotal, {}, memory->Total);
    family(out, families::MemoryUsed);
    sample(out, families::MemoryUsed, {}, memory->Used);
  }
  if (auto disk = diskReading.take().value_or(std::unexpected(std::string()))) {
    family(out, families::DiskTotal);
    sample(out, families::DiskTotal, {{"path", sampledFileSystem}}, disk->Total);
    family(out, families::DiskUsed);
    sample(out, families::DiskUsed, {{"path", sampledFileSystem}}, disk->Used);
  }
  std::map<std::string, double> temps;
  if (auto temperatures = temperatureReading.take()) temps = sampleTemperatures(*temperatures);
  if (!temps.empty()) {
    family(out, families::Temperature);
    for (const auto& [key, celsius] : temps)
      sample(out, families::Temperature, {{"sensor", key}}, celsius);
  }
  // Whatever entries came back, also those before a bad line.
  const hoststats::InterfaceCountersList counters =
      trafficReading.take().value_or(hoststats::InterfaceCountersList{});
  if (!counters.Entries.empty()) {
    family(out, families::NetworkReceive);
    for (const auto& entry : counters.Entries)
      sample(out, families::NetworkReceive, {{"device", entry.Name}}, entry.BytesReceived);
    family(out, families::NetworkTransmit);
    for (const auto& entry : counters.Entries)
      sample(out, families::NetworkTransmit, {{"device", entry.Name}}, entry.BytesSent);
  }
  appendStations(out, state::wifiStations.all());
  return out;
}

}  // namespace cindra::service
