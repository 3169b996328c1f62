#include "service/devices/station_dump.hpp"

#include <optional>
#include <utility>

#include "common/bounded_key.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "service/os/process.hpp"

namespace cindra::service {

// One block per station, as a modern iw prints it (the bracket holds the
// per-antenna values, absent on some drivers):
//   Station 3c:22:fb:8e:41:07 (on wlan0)
//   	inactive time:	1250 ms
//   	rx bytes:	48213067
//   	...
//   	signal:  	-42 [-44, -45] dBm
//   	signal avg:	-43 [-45, -46] dBm
//   	tx bitrate:	866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2
// Only the "Station" and "signal:" lines matter; "signal avg:" and the
// beacon and ack signal lines do not begin with "signal:" and are skipped.
WiFiClients parseStationDump(std::string_view output) {
  WiFiClients stations;
  std::optional<std::string> current;
  for (std::string_view line : text::scanLines(output, text::toolOutputLines)) {
    line = text::trimSpace(line);
    if (line.starts_with("Station")) {
      // A "Station" line without an address ends the previous block too, so
      // its signal lines cannot land on the station before it.
      auto parts = text::fields(line);
      if (parts.size() >= 2)
        current.emplace(text::boundedKey(parts[1]));
      else
        current.reset();
    } else if (line.starts_with("signal:") && current) {
      auto parts = text::fields(line);
      if (parts.size() < 2) continue;
      if (stations.size() >= maxDumpStations && !stations.contains(*current)) continue;
      if (auto value = text::parseInteger<std::intptr_t>(parts[1]))
        stations.insert_or_assign(*current, *value);
    }
  }
  return stations;
}

std::expected<WiFiClients, std::string> readStationDump(const std::string& dev) {
  auto output = runAndCapture("iw", {"dev", dev, "station", "dump"});
  if (!output) return std::unexpected(std::move(output.error()));
  return parseStationDump(*output);
}

WiFiClients getSignalStrength(const std::string& dev) {
  return readStationDump(dev).value_or(WiFiClients{});
}

}  // namespace cindra::service
