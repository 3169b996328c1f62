// Physical memory from /proc/meminfo.
#include "hoststats/linux/memory.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "hoststats/hoststats.hpp"
#include "hoststats/linux/files.hpp"

namespace cindra::hoststats {

namespace {

// The keys whose values must be numbers, used or not: a file that garbles
// one of them is not trusted for the others. Other keys are not looked at.
constexpr std::array<std::string_view, 39> checkedKeys = {
    "MemTotal",       "MemFree",        "Buffers",      "Cached",          "SReclaimable",
    "MemAvailable",   "Active",         "Inactive",     "Active(anon)",    "Inactive(anon)",
    "Active(file)",   "Inactive(file)", "Unevictable",  "Writeback",       "WritebackTmp",
    "Dirty",          "Shmem",          "Slab",         "SUnreclaim",      "PageTables",
    "SwapCached",     "CommitLimit",    "Committed_AS", "HighTotal",       "HighFree",
    "LowTotal",       "LowFree",        "SwapTotal",    "SwapFree",        "Mapped",
    "VmallocTotal",   "VmallocUsed",    "VmallocChunk", "HugePages_Total", "HugePages_Free",
    "HugePages_Rsvd", "HugePages_Surp", "Hugepagesize", "AnonHugePages"};

bool isChecked(std::string_view key) {
  return std::ranges::find(checkedKeys, key) != checkedKeys.end();
}

// The value with every " kB" taken out, into `out` (whose storage is reused).
std::string_view withoutUnit(std::string_view value, std::string& out) {
  constexpr std::string_view unit = " kB";
  std::size_t found = value.find(unit);
  if (found == std::string_view::npos) return value;
  if (found + unit.size() == value.size()) return value.substr(0, found);
  out.clear();
  std::size_t from = 0;
  for (; found != std::string_view::npos; found = value.find(unit, from)) {
    out.append(value.substr(from, found - from));
    from = found + unit.size();
  }
  out.append(value.substr(from));
  return out;
}

}  // namespace

// Kibibytes whatever the unit says, one key a line:
//   MemTotal:       24680700 kB
//   MemFree:        20109036 kB
//   ...
//   HugePages_Total:       0
std::expected<MemoryUsage, std::string> parseMeminfo(std::string_view text) {
  std::uint64_t memTotal = 0, memFree = 0, buffers = 0, cached = 0, sReclaimable = 0;
  std::string scratch;
  std::size_t lineNumber = 0;
  for (std::string_view rest = text, line; text::nextLine(rest, line, text::kernelFileLines);) {
    ++lineNumber;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;  // not "key: value"
    }
    const std::string_view key = text::trimSpace(line.substr(0, colon));
    const std::string_view value = withoutUnit(text::trimSpace(line.substr(colon + 1)), scratch);
    const std::optional<std::uint64_t> number = text::parseInteger<std::uint64_t>(value);
    // The key matters only for a value used, or for one that is no number.
    if (!number) {
      if (!isChecked(key)) continue;
      return std::unexpected("line " + std::to_string(lineNumber) + " " + quoteForError(line) +
                             ": " + std::string(key) + " " + quoteForError(value) +
                             " is not an unsigned integer");
    }
    if (key == "MemTotal") {
      memTotal = *number;
    } else if (key == "MemFree") {
      memFree = *number;
    } else if (key == "Buffers") {
      buffers = *number;
    } else if (key == "Cached") {
      cached = *number;
    } else if (key == "SReclaimable") {
      sReclaimable = *number;
    }
  }
  // With no total there is no percentage; 0 ÷ 0 would only reach the sample
  // as a number that cannot be sent.
  if (memTotal == 0) return std::unexpected(std::string("no MemTotal, or MemTotal is 0"));
  // Kibibytes beyond 2^54 have no byte count in 64 bits; a total that wraps
  // to 0 would leave no finite percentage either.
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() / 1024;
  for (std::uint64_t kib : {memTotal, memFree, buffers, cached, sReclaimable}) {
    if (kib > largest)
      return std::unexpected(std::to_string(kib) + " kB is more bytes than 64 bits hold");
  }
  MemoryUsage usage;
  usage.Total = memTotal * 1024;
  // Page cache and reclaimable slab are memory the kernel gives back on demand.
  usage.Used = usage.Total - memFree * 1024 - buffers * 1024 - (cached + sReclaimable) * 1024;
  usage.UsedPercent = static_cast<double>(usage.Used) / static_cast<double>(usage.Total) * 100;
  return usage;
}

// Read, then parse with the path in the error, as every reader of a kernel
// file here does.
std::expected<MemoryUsage, std::string> readMemory() {
  thread_local FileBuffer buffer(meminfoBound);
  const std::string path = procPath("meminfo");
  const auto text = readWholeFile(path, buffer);
  // Unreadable reads as no lines, and so as no total: a failure either way.
  if (!text) return std::unexpected(describeError("read", path, text.error()));
  auto usage = parseMeminfo(*text);
  if (!usage) return std::unexpected(path + ": " + usage.error());
  return usage;
}

}  // namespace cindra::hoststats
