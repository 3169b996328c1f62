// The JSON form of a sample: one compact object, members in a fixed order,
// both maps as objects with their keys in ascending byte order.

#include "service/live/metrics_json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "service/live/json.hpp"
#include "service/live/sample_figures.hpp"

namespace cindra::service {

namespace {

// std::map<std::string, ...> orders keys with char_traits<char>, whose
// comparison is defined on unsigned char whatever the signedness of char, so
// iterating a map already gives ascending byte order (UTF-8 keys after ASCII).
static_assert(std::char_traits<char>::lt('z', '\xc3'));
static_assert(std::char_traits<char>::compare("\x7f", "\x80", 1) < 0);

// `"key":` of a figure, after a comma unless it opens its object.
void appendKey(std::string& out, const Figure& figure, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += figure.Key;
  out += "\":";
}

std::expected<void, std::string> appendFloatMember(std::string& out, const Figure& figure,
                                                   double value) {
  appendKey(out, figure);
  return json::appendFloat(out, value);
}

void appendUintMember(std::string& out, const Figure& figure, std::uint64_t value) {
  appendKey(out, figure);
  json::appendUint(out, value);
}

std::expected<void, std::string> appendMetrics(std::string& out, const Metrics& sample,
                                               std::size_t* trafficAt) {
  out.push_back('{');
  appendKey(out, figures::Timestamp, true);
  json::appendInt(out, sample.Timestamp);
  if (auto r = appendFloatMember(out, figures::CPUPercent, sample.CPUPercent); !r) return r;
  appendUintMember(out, figures::RAMTotal, sample.RAMTotal);
  appendUintMember(out, figures::RAMUsed, sample.RAMUsed);
  if (auto r = appendFloatMember(out, figures::RAMPercent, sample.RAMPercent); !r) return r;
  appendUintMember(out, figures::DiskTotal, sample.DiskTotal);
  appendUintMember(out, figures::DiskUsed, sample.DiskUsed);
  if (auto r = appendFloatMember(out, figures::DiskPercent, sample.DiskPercent); !r) return r;

  appendKey(out, figures::Temps);
  out.push_back('{');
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
  out.push_back('}');
  return {};
}

// A figure of a station, when the dump gave it.
template <class Integer>
void appendIntegerMember(std::string& out, bool& first, const Figure& figure,
                         const std::optional<Integer>& value) {
  if (!value) return;
  appendKey(out, figure, first);
  first = false;
  if constexpr (std::is_signed_v<Integer>)
    json::appendInt(out, static_cast<std::int64_t>(*value));
  else
    json::appendUint(out, *value);
}

std::expected<void, std::string> appendRate(std::string& out, bool& first, const Figure& figure,
                                            const Figure& info,
                                            const std::optional<LinkRate>& rate) {
  if (!rate) return {};
  appendKey(out, figure, first);
  first = false;
  if (auto r = json::appendFloat(out, rate->Mbps); !r) return r;
  if (!rate->Description.empty()) {
    appendKey(out, info);
    json::appendString(out, rate->Description);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> appendStationsMember(std::string& out,
                                                      const StationLinks& stations) {
  appendKey(out, figures::Stations);
  out.push_back('{');
  bool firstStation = true;
  for (const auto& [address, link] : stations) {
    if (!firstStation) out.push_back(',');
    firstStation = false;
    json::appendString(out, address);
    out += ":{";
    bool first = true;
    appendIntegerMember(out, first, figures::StationConnected, link.ConnectedSeconds);
    appendIntegerMember(out, first, figures::StationInactive, link.InactiveMilliseconds);
    if (auto r = appendRate(out, first, figures::StationReceiveBitrate,
                            figures::StationReceiveBitrateInfo, link.ReceiveRate);
        !r)
      return r;
    appendIntegerMember(out, first, figures::StationReceiveBytes, link.ReceiveBytes);
    appendIntegerMember(out, first, figures::StationReceivePackets, link.ReceivePackets);
    appendIntegerMember(out, first, figures::StationSignal, link.Signal);
    appendIntegerMember(out, first, figures::StationSignalAverage, link.SignalAverage);
    if (auto r = appendRate(out, first, figures::StationTransmitBitrate,
                            figures::StationTransmitBitrateInfo, link.TransmitRate);
        !r)
      return r;
    appendIntegerMember(out, first, figures::StationTransmitBytes, link.TransmitBytes);
    appendIntegerMember(out, first, figures::StationTransmitFailed, link.TransmitFailed);
    appendIntegerMember(out, first, figures::StationTransmitPackets, link.TransmitPackets);
    appendIntegerMember(out, first, figures::StationTransmitRetries, link.TransmitRetries);
    out.push_back('}');
  }
  out.push_back('}');
  return {};
}

std::expected<void, std::string> appendInterfaceMembers(std::string& out,
                                                        const InterfaceTraffic& traffic,
                                                        const service::WiFiClients& stations) {
  appendUintMember(out, figures::NetRx, traffic.Received);
  appendUintMember(out, figures::NetTx, traffic.Sent);
  if (auto r = appendFloatMember(out, figures::NetRxRate, traffic.ReceiveRate); !r) return r;
  if (auto r = appendFloatMember(out, figures::NetTxRate, traffic.SendRate); !r) return r;

  appendKey(out, figures::WiFiClients);
  out.push_back('{');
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

void appendDevicesMember(std::string& out, std::uint64_t generation) {
  appendUintMember(out, figures::Devices, generation);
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
