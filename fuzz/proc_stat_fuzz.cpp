// /proc/stat: the first line is one CPU reading. The line after it stands for
// the next sample's file, so the busy percentage between two fuzzed readings
// is checked as well.
#include <cmath>
#include <cstring>
#include <optional>

#include "fuzz_support.hpp"
#include "hoststats/linux/cpu.hpp"

namespace {

using cindra::fuzz::require;
using cindra::hoststats::CPUReading;

bool allFinite(const CPUReading& r) {
  for (double v : {r.User, r.Nice, r.System, r.Idle, r.Iowait, r.Irq, r.Softirq, r.Steal, r.Guest,
                   r.GuestNice}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool sameBits(const CPUReading& a, const CPUReading& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void checkPercent(const CPUReading& previous, const CPUReading& current, std::string_view text) {
  const double percent = cindra::hoststats::cpuPercent(previous, current);
  // NaN fails both comparisons.
  require(percent >= 0 && percent <= 100, "the busy percentage is within 0..100", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cindra::fuzz::asText(data, size);
  const std::optional<CPUReading> first = cindra::hoststats::parseProcStat(text);
  const auto [firstLine, rest, more] = cindra::fuzz::splitAt(text, '\n');

  if (first) {
    require(allFinite(*first), "a parsed reading holds finite seconds", text);
    // Only the first line is read: what follows it changes nothing.
    const auto alone = cindra::hoststats::parseProcStat(firstLine);
    require(alone && sameBits(*alone, *first), "the lines after the first do not matter", text);
    require(cindra::hoststats::cpuPercent(*first, *first) == 0,
            "a reading compared with itself is 0 percent busy", text);
  }
  if (!more) return 0;
  const std::optional<CPUReading> second = cindra::hoststats::parseProcStat(rest);
  if (second) require(allFinite(*second), "a parsed reading holds finite seconds", rest);
  if (first && second) {
    checkPercent(*first, *second, text);
    checkPercent(*second, *first, text);
  }
  return 0;
}
