// The JSON form of a sample: one compact object, members in a fixed order,
// both maps as objects with their keys in ascending byte order.

#include "service/live/metrics_json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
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
  if (sample.Devices) {
    out += R"(,"devices":)";
    json::appendUint(out, *sample.Devices);
  }
  out.push_back('}');
  return {};
}

}  // namespace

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

std::expected<std::string, std::string> encodeMetrics(const Metrics& sample,
                                                      std::size_t* trafficAt) {
  // The fixed members with the longest numbers take at most about 470 bytes; each map
  // entry its key, quotes, colon, comma and a number. One allocation then
  // covers a sample unless a key needs escapes.
  std::size_t estimate = 480;
  for (const auto& entry : sample.Temps) estimate += entry.first.size() + 28;
  for (const auto& entry : sample.WiFiClients) estimate += entry.first.size() + 24;
  std::string out;
  out.reserve(estimate);
  if (auto r = appendMetrics(out, sample, trafficAt); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace cindra::service
