// /proc/net/dev: entries have trimmed, non-empty names, come only from lines
// after the two headings, and a line added after a good file adds exactly one
// entry without touching the others.
#include <algorithm>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "hoststats/linux/net_dev.hpp"

using cindra::fuzz::require;
using cindra::hoststats::InterfaceCounters;
using cindra::hoststats::parseNetDev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cindra::fuzz::asText(data, size);
  const auto list = parseNetDev(text);
  // "a\nb" and "a\nb\n" both count as two lines, though they have one and two line feeds.
  const auto lineFeeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  // A last line needs no line feed.
  const std::size_t lines = lineFeeds + (text.empty() || text.back() == '\n' ? 0 : 1);
  // The 2 is added on the left because lines - 2 would wrap around for shorter input. Five lines
  // allow three entries; two or fewer allow none.
  require(list.Entries.size() + 2 <= std::max<std::size_t>(lines, 2),
          "at most one entry per line after the headings", text);
  // Runs before the failure is looked at, so entries returned alongside a failure must keep these
  // rules too.
  for (const InterfaceCounters& entry : list.Entries) {
    require(!entry.Name.empty(), "no entry without a name", text);
    require(cindra::text::trimSpace(entry.Name) == entry.Name, "names are trimmed", entry.Name);
    require(entry.Name.find('\n') == std::string::npos, "a name stays on its line", entry.Name);
  }
  if (list.Failure) {
    require(!list.Failure->empty(), "a failure says what failed", text);
    return 0;
  }
  // Without a line feed the added line would be the second and pass for a heading; two line feeds
  // mean that both headings are complete.
  if (lineFeeds < 2) return 0;

  std::string longer(text);
  // The leading line feed ends an unterminated last line. After a terminated one it makes an empty
  // line, which must add no entry.
  longer += "\n  zz9: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  const auto extended = parseNetDev(longer);
  require(!extended.Failure, "a good line after a good file parses", longer);
  require(extended.Entries.size() == list.Entries.size() + 1, "one more line, one more entry",
          longer);
  // This form of std::equal takes its length from the first list alone, so the size check above
  // has to come first.
  require(std::equal(list.Entries.begin(), list.Entries.end(), extended.Entries.begin()),
          "earlier entries stay as they were", longer);
  const InterfaceCounters& last = extended.Entries.back();
  // Each value is its own column number, so a mixed-up column shows: eight receive columns come
  // first, which makes BytesSent 9.
  require(last.Name == "zz9" && last.BytesReceived == 1 && last.PacketsReceived == 2 &&
              last.ReceiveErrors == 3 && last.ReceiveDrops == 4 && last.ReceiveFIFOErrors == 5 &&
              last.BytesSent == 9 && last.PacketsSent == 10 && last.SendErrors == 11 &&
              last.SendDrops == 12 && last.SendFIFOErrors == 13,
          "the added line's fields land in their counters", longer);
  return 0;
}
