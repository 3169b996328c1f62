// /proc/meminfo: any text either fails with a message or gives a usage whose
// percentage the sampler can send (a finite number over a total that is not
// 0).
#include <cmath>

#include "fuzz_support.hpp"
#include "hoststats/linux/memory.hpp"

using cindra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cindra::fuzz::asText(data, size);
  const auto usage = cindra::hoststats::parseMeminfo(text);
  if (!usage) {
    require(!usage.error().empty(), "a failure says what failed", text);
    return 0;
  }
  require(usage->Total != 0, "a parsed meminfo has a total in bytes", text);
  require(usage->Total % 1024 == 0, "the total is whole kibibytes", text);
  require(std::isfinite(usage->UsedPercent), "the used percentage is finite", text);
  return 0;
}
