// `iw dev` output: every name found is one non-empty field.
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "service/devices/discovery.hpp"

using cindra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cindra::fuzz::asText(data, size);
  const auto names = cindra::service::parseIwDev(text);
  // Names are counted with repeats, so one line can never account for two entries.
  require(names.size() <= cindra::text::scanLines(text, cindra::text::toolOutputLines).size(),
          "at most one name per line", text);
  for (const std::string& name : names) {
    const auto parts = cindra::text::fields(name);
    // The size is tested first, so parts[0] is not read when a name has no fields. Comparing it
    // with the name also catches white space at either end.
    require(parts.size() == 1 && parts[0] == name, "a name is one field, without white space",
            name);
  }
  return 0;
}
