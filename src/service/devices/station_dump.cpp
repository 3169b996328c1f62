#include "service/devices/station_dump.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/bounded_key.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "service/os/process.hpp"

namespace cindra::service {

WiFiClients signalsOf(const StationLinks& stations) {
  WiFiClients signals;
  for (const auto& [address, link] : stations)
    if (link.Signal) signals.emplace_hint(signals.end(), address, *link.Signal);
  return signals;
}

namespace {

// A whole number followed by nothing or by `unit` as the next field
// ("310 ms"); anything else is no figure.
template <class T>
std::optional<T> countIn(const std::vector<std::string_view>& parts, std::string_view unit = {}) {
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  if (parts.size() == 2 && (unit.empty() || parts[1] != unit)) return std::nullopt;
  return text::parseInteger<T>(parts[0]);
}

// "-42 [-44, -45] dBm", "-30 dBm" or "-30": the first field, the per-chain
// values and the unit being the driver's choice.
std::optional<std::intptr_t> signalIn(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return std::nullopt;
  return text::parseInteger<std::intptr_t>(parts[0]);
}

// "866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2", "1.0 MBit/s".
std::optional<LinkRate> rateIn(const std::vector<std::string_view>& parts) {
  if (parts.size() < 2 || parts[1] != "MBit/s") return std::nullopt;
  const std::optional<double> mbps = text::parseDecimal(parts[0]);
  if (!mbps || *mbps < 0) return std::nullopt;
  LinkRate rate{*mbps, {}};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) rate.Description.push_back(' ');
    rate.Description.append(parts[i]);
  }
  if (rate.Description.size() > maxLinkDescription) rate.Description.clear();
  return rate;
}

// One figure line, "key:" and its value, into the station's link. A line
// the tool prints but this does not read leaves the field as it was.
void readFigure(StationLink& link, std::string_view key, std::string_view value) {
  const std::vector<std::string_view> parts = text::fields(value);
  const auto set = [](auto& field, auto figure) {
    if (figure) field = std::move(figure);
  };
  if (key == "signal")
    set(link.Signal, signalIn(parts));
  else if (key == "signal avg")
    set(link.SignalAverage, signalIn(parts));
  else if (key == "tx bitrate")
    set(link.TransmitRate, rateIn(parts));
  else if (key == "rx bitrate")
    set(link.ReceiveRate, rateIn(parts));
  else if (key == "rx bytes")
    set(link.ReceiveBytes, countIn<std::uint64_t>(parts));
  else if (key == "rx packets")
    set(link.ReceivePackets, countIn<std::uint64_t>(parts));
  else if (key == "tx bytes")
    set(link.TransmitBytes, countIn<std::uint64_t>(parts));
  else if (key == "tx packets")
    set(link.TransmitPackets, countIn<std::uint64_t>(parts));
  else if (key == "tx retries")
    set(link.TransmitRetries, countIn<std::uint64_t>(parts));
  else if (key == "tx failed")
    set(link.TransmitFailed, countIn<std::uint64_t>(parts));
  else if (key == "inactive time")
    set(link.InactiveMilliseconds, countIn<std::uint64_t>(parts, "ms"));
  else if (key == "connected time")
    set(link.ConnectedSeconds, countIn<std::uint64_t>(parts, "seconds"));
}

}  // namespace

// One block per station, as a modern iw prints it (the bracket holds the
// per-antenna values, absent on some drivers; older iw prints fewer lines,
// and no text after the bitrate's unit):
//   Station 3c:22:fb:8e:41:07 (on wlan0)
//   	inactive time:	1250 ms
//   	rx bytes:	48213067
//   	rx packets:	1051
//   	tx retries:	12
//   	tx failed:	1
//   	signal:  	-42 [-44, -45] dBm
//   	signal avg:	-43 [-45, -46] dBm
//   	tx bitrate:	866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2
//   	beacon interval:100
//   	connected time:	3605 seconds
// A figure line is its key up to the first colon, white space, and its
// value; "beacon signal avg:" and "last ack signal:" are keys of their own
// and are skipped, as are lines whose colon no space follows ("beacon
// interval:100").
StationLinks parseStationDump(std::string_view output) {
  StationLinks stations;
  StationLink* current = nullptr;
  for (std::string_view line : text::scanLines(output, text::toolOutputLines)) {
    line = text::trimSpace(line);
    if (line.starts_with("Station")) {
      // A "Station" line without an address ends the previous block too, so
      // its figure lines cannot land on the station before it.
      auto parts = text::fields(line);
      if (parts.size() < 2) {
        current = nullptr;
        continue;
      }
      std::string address = text::boundedKey(parts[1]);
      // Past the bound only the stations already there take figures.
      const auto known = stations.find(address);
      if (known != stations.end())
        current = &known->second;
      else if (stations.size() < maxDumpStations)
        current = &stations[std::move(address)];
      else
        current = nullptr;
      continue;
    }
    if (!current) continue;
    // iw puts white space after the colon of every figure read here:
    // "signal:-45" is not a signal line.
    const std::size_t colon = line.find(':');
    std::size_t space = 0;
    if (colon == std::string_view::npos || !text::isSpaceAt(line, colon + 1, space)) continue;
    readFigure(*current, line.substr(0, colon), line.substr(colon + 1));
  }
  return stations;
}

std::expected<StationLinks, std::string> readStationDump(const std::string& dev) {
  auto output = runAndCapture("iw", {"dev", dev, "station", "dump"});
  if (!output) return std::unexpected(std::move(output.error()));
  return parseStationDump(*output);
}

}  // namespace cindra::service
