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

namespace cindra::service {

namespace {

// std::map<std::string, ...> orders keys with char_traits<char>, whose
// comparison is defined on unsigned char whatever the signedness of char, so
// iterating a map already gives ascending byte order (UTF-8 keys after ASCII).
static_assert(std::char_traits<char>::lt('z', '\xc3'));
// The same check for compare, which orders whole keys: were the bytes taken as signed, \x80 would
// be -128 and sort before \x7f (127).
static_assert(std::char_traits<char>::compare("\x7f", "\x80", 1) < 0);

// `"key":`, after a comma unless it opens its object.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  // Copied without escaping, so a key must need none; texts that come from data (sensor names,
  // addresses) go through json::appendString instead.
  out += key;
  out += "\":";
}

// The key is written before the value is checked, so a failure leaves `"key":` without a value in
// `out`; the caller has to drop or cut back the text.
std::expected<void, std::string> appendFloatMember(std::string& out, std::string_view key,
                                                   double value) {
  appendKey(out, key);
  return json::appendFloat(out, value);
}

void appendUintMember(std::string& out, std::string_view key, std::uint64_t value) {
  appendKey(out, key);
  json::appendUint(out, value);
}

// Stops at the first float that fails and leaves the object unfinished in `out`; encodeMetrics
// then discards the whole string.
std::expected<void, std::string> appendMetrics(std::string& out, const Metrics& sample,
                                               std::size_t* trafficAt) {
  out.push_back('{');
  // The one member written without a comma. Those after it bring their own, so whatever is moved
  // to the front must take over the `true`.
  appendKey(out, "ts", true);
  json::appendInt(out, sample.Timestamp);
  if (auto r = appendFloatMember(out, "cpu_percent", sample.CPUPercent); !r) return r;
  appendUintMember(out, "ram_total", sample.RAMTotal);
  appendUintMember(out, "ram_used", sample.RAMUsed);
  if (auto r = appendFloatMember(out, "ram_percent", sample.RAMPercent); !r) return r;
  appendUintMember(out, "disk_total", sample.DiskTotal);
  appendUintMember(out, "disk_used", sample.DiskUsed);
  if (auto r = appendFloatMember(out, "disk_percent", sample.DiskPercent); !r) return r;

  appendKey(out, "temps");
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

  // Taken after the temperatures' closing brace and before the comma of "net_rx", so the text up
  // to here is an open object that appendInterfaceMembers can continue directly, as
  // PublishedSample::appendRecordOf does.
  if (trafficAt != nullptr) *trafficAt = out.size();
  const InterfaceTraffic traffic{sample.NetRx, sample.NetTx, sample.NetRxRate, sample.NetTxRate};
  if (auto r = appendInterfaceMembers(out, traffic, sample.WiFiClients); !r) return r;
  // Depends on the optional, not on the list: a present but empty list still writes "stations":{}.
  if (sample.Stations) {
    if (auto r = appendStationsMember(out, *sample.Stations); !r) return r;
  }
  // Has to stay the record's last byte: withDevices and appendRecordOf cut exactly one byte off a
  // record to add members behind it.
  out.push_back('}');
  return {};
}

// A figure of a station, when the dump gave it.
template <class Integer>
void appendIntegerMember(std::string& out, bool& first, std::string_view key,
                         const std::optional<Integer>& value) {
  // Returns with `first` untouched, so the next figure that is present opens the object: with only
  // a signal of -42 and 5 bytes sent the result is {"signal":-42,"tx_bytes":5}.
  if (!value) return;
  appendKey(out, key, first);
  first = false;
  // Chosen by the figure's type, so that a negative signal keeps its sign instead of wrapping to a
  // huge unsigned number.
  if constexpr (std::is_signed_v<Integer>)
    json::appendInt(out, static_cast<std::int64_t>(*value));
  else
    json::appendUint(out, *value);
}

std::expected<void, std::string> appendRate(std::string& out, bool& first, std::string_view key,
                                            std::string_view infoKey,
                                            const std::optional<LinkRate>& rate) {
  if (!rate) return {};
  appendKey(out, key, first);
  first = false;
  if (auto r = json::appendFloat(out, rate->Mbps); !r) return r;
  if (!rate->Description.empty()) {
    // Needs no `first`: the rate just written always stands before it. A description is therefore
    // never written without its rate.
    appendKey(out, infoKey);
    json::appendString(out, rate->Description);
  }
  return {};
}

}  // namespace

// Begins with a comma and leaves the enclosing object open, so `out` must already hold a member
// and the caller writes the last brace.
std::expected<void, std::string> appendStationsMember(std::string& out,
                                                      const StationLinks& stations) {
  appendKey(out, "stations");
  out.push_back('{');
  bool firstStation = true;
  for (const auto& [address, link] : stations) {
    if (!firstStation) out.push_back(',');
    firstStation = false;
    json::appendString(out, address);
    out += ":{";
    // Starts anew for each station, as each has an object of its own; a station without any figure
    // becomes {}.
    bool first = true;
    // The order of these calls is the order of the output, and nothing sorts it later: a new
    // figure has to be put in at its alphabetical place.
    appendIntegerMember(out, first, "connected_seconds", link.ConnectedSeconds);
    appendIntegerMember(out, first, "inactive_ms", link.InactiveMilliseconds);
    if (auto r = appendRate(out, first, "rx_bitrate", "rx_bitrate_info", link.ReceiveRate); !r)
      return r;
    appendIntegerMember(out, first, "rx_bytes", link.ReceiveBytes);
    appendIntegerMember(out, first, "rx_packets", link.ReceivePackets);
    appendIntegerMember(out, first, "signal", link.Signal);
    appendIntegerMember(out, first, "signal_avg", link.SignalAverage);
    if (auto r = appendRate(out, first, "tx_bitrate", "tx_bitrate_info", link.TransmitRate); !r)
      return r;
    appendIntegerMember(out, first, "tx_bytes", link.TransmitBytes);
    appendIntegerMember(out, first, "tx_failed", link.TransmitFailed);
    appendIntegerMember(out, first, "tx_packets", link.TransmitPackets);
    appendIntegerMember(out, first, "tx_retries", link.TransmitRetries);
    out.push_back('}');
  }
  out.push_back('}');
  return {};
}

// Like appendStationsMember it continues an open object and does not close it. On failure the
// members written so far remain, which is why appendRecordOf resizes its buffer back.
std::expected<void, std::string> appendInterfaceMembers(std::string& out,
                                                        const InterfaceTraffic& traffic,
                                                        const service::WiFiClients& stations) {
  appendUintMember(out, "net_rx", traffic.Received);
  appendUintMember(out, "net_tx", traffic.Sent);
  if (auto r = appendFloatMember(out, "net_rx_rate", traffic.ReceiveRate); !r) return r;
  if (auto r = appendFloatMember(out, "net_tx_rate", traffic.SendRate); !r) return r;

  appendKey(out, "wifi_clients");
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
  appendUintMember(out, "devices", generation);
}

std::size_t stationsMemberSize(const StationLinks& stations) {
  // The member names and the longest numbers come to about 420 bytes.
  std::size_t size = 16;
  for (const auto& [address, link] : stations) {
    // For a 17-byte address and one 34-byte rate description the total is 16 + 17 + 440 + 34 =
    // 507; the 16 covers the 14 bytes of ,"stations":{}.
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
  // The 28 are two quotes, colon, comma and the 24 characters of the longest double, such as
  // -1.7976931348623157e+308. Below, 24 leaves 20 for the longest 64-bit integer.
  for (const auto& entry : sample.Temps) estimate += entry.first.size() + 28;
  for (const auto& entry : sample.WiFiClients) estimate += entry.first.size() + 24;
  if (sample.Stations) estimate += stationsMemberSize(*sample.Stations);
  std::string out;
  out.reserve(estimate);
  // The partial text goes away with `out`, and only the message is passed on. `*trafficAt` may
  // already be set by then, so it means something only on success.
  if (auto r = appendMetrics(out, sample, trafficAt); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace cindra::service
