// The JSON form of a sample: one compact object, members in a fixed order,
// both maps as objects with their keys in ascending byte order.

#include "service/live/metrics_json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/live/json.hpp"

namespace cindra::service {

namespace {

// std::map<std::string, ...> orders keys with char_traits<char>, whose
// comparison is defined on unsigned char whatever the signedness of char, so
// iterating a map already gives ascending byte order (UTF-8 keys after ASCII).
static_assert(std::char_traits<char>::lt('z', '\xc3'));
static_assert(std::char_traits<char>::compare("\x7f", "\x80", 1) < 0);

std::expected<void, std::string> appendFloatMember(std::string& out, std::string_view key,
                                                   double value) {
  out += key;
  return json::appendFloat(out, value);
}

std::expected<void, std::string> appendMetrics(std::string& out, const Metrics& sample,
                                               std::size_t* trafficAt) {
  out += R"({"ts":)";
  json::appendInt(out, sample.Timestamp);
  if (auto r = appendFloatMember(out, R"(,"cpu_percent":)", sample.CPUPercent); !r) return r;
  out += R"(,"ram_total":)";
  json::appendUint(out, sample.RAMTotal);
  out += R"(,"ram_used":)";
  json::appendUint(out, sample.RAMUsed);
  if (auto r = appendFloatMember(out, R"(,"ram_percent":)", sample.RAMPercent); !r) return r;
  out += R"(,"disk_total":)";
  json::appendUint(out, sample.DiskTotal);
  out += R"(,"disk_used":)";
  json::appendUint(out, sample.DiskUsed);
  if (auto r = appendFloatMember(out, R"(,"disk_percent":)", sample.DiskPercent); !r) return r;

  out += R"(,"temps":{)";
  bool first = true;
  for (const auto& [key, celsius] : sample.Temps) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, key);
    out.push_back(':');
    if (auto r = json::appendFloat(out, celsius); !r) return r;
  }
  out.push_back('}');

  if (trafficAt != nullptr) *trafficAt = out.size();
  const InterfaceTraffic traffic{sample.NetRx, sample.NetTx, sample.NetRxRate, sample.NetTxRate};
  if (auto r = appendInterfaceMembers(out, traffic, sample.WiFiClients); !r) return r;
  if (sample.Stations) {
    if (auto r = appendStationsMember(out, *sample.Stations); !r) return r;
  }
  if (sample.Devices) {
    out += R"(,"devices":)";
    json::appendUint(out, *sample.Devices);
  }
  out.push_back('}');
  return {};
}

void appendCount(std::string& out, bool& first, std::string_view key,
                 const std::optional<std::uint64_t>& value) {
  if (!value) return;
  if (!first) out.push_back(',');
  first = false;
  out += key;
  json::appendUint(out, *value);
}

void appendSigned(std::string& out, bool& first, std::string_view key,
                  const std::optional<std::intptr_t>& value) {
  if (!value) return;
  if (!first) out.push_back(',');
  first = false;
  out += key;
  json::appendInt(out, static_cast<std::int64_t>(*value));
}

std::expected<void, std::string> appendRate(std::string& out, bool& first, std::string_view key,
                                            std::string_view infoKey,
                                            const std::optional<LinkRate>& rate) {
  if (!rate) return {};
  if (!first) out.push_back(',');
  first = false;
  out += key;
  if (auto r = json::appendFloat(out, rate->Mbps); !r) return r;
  if (!rate->Description.empty()) {
    out += infoKey;
    json::appendString(out, rate->Description);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> appendStationsMember(std::string& out,
                                                      const StationLinks& stations) {
  out += R"(,"stations":{)";
  bool firstStation = true;
  for (const auto& [address, link] : stations) {
    if (!firstStation) out.push_back(',');
    firstStation = false;
    json::appendString(out, address);
    out += ":{";
    bool first = true;
    appendCount(out, first, R"("connected_seconds":)", link.ConnectedSeconds);
    appendCount(out, first, R"("inactive_ms":)", link.InactiveMilliseconds);
    if (auto r =
            appendRate(out, first, R"("rx_bitrate":)", R"(,"rx_bitrate_info":)", link.ReceiveRate);
        !r)
      return r;
    appendCount(out, first, R"("rx_bytes":)", link.ReceiveBytes);
    appendCount(out, first, R"("rx_packets":)", link.ReceivePackets);
    appendSigned(out, first, R"("signal":)", link.Signal);
    appendSigned(out, first, R"("signal_avg":)", link.SignalAverage);
    if (auto r =
            appendRate(out, first, R"("tx_bitrate":)", R"(,"tx_bitrate_info":)", link.TransmitRate);
        !r)
      return r;
    appendCount(out, first, R"("tx_bytes":)", link.TransmitBytes);
    appendCount(out, first, R"("tx_failed":)", link.TransmitFailed);
    appendCount(out, first, R"("tx_packets":)", link.TransmitPackets);
    appendCount(out, first, R"("tx_retries":)", link.TransmitRetries);
    out.push_back('}');
  }
  out.push_back('}');
  return {};
}

std::expected<void, std::string> appendInterfaceMembers(std::string& out,
                                                        const InterfaceTraffic& traffic,
                                                        const service::WiFiClients& stations) {
  out += R"(,"net_rx":)";
  json::appendUint(out, traffic.Received);
  out += R"(,"net_tx":)";
  json::appendUint(out, traffic.Sent);
  if (auto r = appendFloatMember(out, R"(,"net_rx_rate":)", traffic.ReceiveRate); !r) return r;
  if (auto r = appendFloatMember(out, R"(,"net_tx_rate":)", traffic.SendRate); !r) return r;

  out += R"(,"wifi_clients":{)";
  bool first = true;
  for (const auto& [address, dBm] : stations) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, address);
    out.push_back(':');
    json::appendInt(out, static_cast<std::int64_t>(dBm));
  }
  out.push_back('}');
  return {};
}

std::size_t stationsMemberSize(const StationLinks& stations) {
  // The member names and the longest numbers come to about 420 bytes.
  std::size_t size = 16;
  for (const auto& [address, link] : stations) {
    size += address.size() + 440;
    if (link.ReceiveRate) size += link.ReceiveRate->Description.size();
    if (link.TransmitRate) size += link.TransmitRate->Description.size();
  }
  return size;
}

std::expected<std::string, std::string> encodeMetrics(const Metrics& sample,
                                                      std::size_t* trafficAt) {
  // The fixed members with the longest numbers take at most about 470 bytes; each map
  // entry its key, quotes, colon, comma and a number. One allocation then
  // covers a sample unless a key needs escapes.
  std::size_t estimate = 480;
  for (const auto& entry : sample.Temps) estimate += entry.first.size() + 28;
  for (const auto& entry : sample.WiFiClients) estimate += entry.first.size() + 24;
  if (sample.Stations) estimate += stationsMemberSize(*sample.Stations);
  std::string out;
  out.reserve(estimate);
  if (auto r = appendMetrics(out, sample, trafficAt); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace cindra::service
