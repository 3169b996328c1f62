// `iw dev NAME station dump` output: addresses are single fields, and a
// station block added at the end adds exactly that station.
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "service/devices/station_dump.hpp"

using cindra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cindra::fuzz::asText(data, size);
  const auto stations = cindra::service::parseStationDump(text);
  for (const auto& [address, dbm] : stations) {
    const auto parts = cindra::text::fields(address);
    require(parts.size() == 1 && parts[0] == address,
            "an address is one field, without white space", address);
  }
  // A line longer than the reader takes ends the reading, and so would hide
  // the added block.
  if (text.size() > cindra::text::maxLineLength) return 0;
  // Past the most stations a dump gives, a new one is not taken.
  if (stations.size() >= cindra::service::maxDumpStations) return 0;

  std::string longer(text);
  longer +=
      "\nStation zz:00:00:00:00:01 (on wlan0)\n\tsignal avg:\t-1 dBm\n\tsignal:  \t-42 [-44] dBm\n";
  auto expected = stations;
  expected.insert_or_assign("zz:00:00:00:00:01", -42);
  require(cindra::service::parseStationDump(longer) == expected,
          "a block at the end adds its station and nothing else", longer);
  return 0;
}
