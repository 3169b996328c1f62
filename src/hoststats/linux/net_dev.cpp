// Per-interface traffic counters from /proc/net/dev.
#include "hoststats/linux/net_dev.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "hoststats/hoststats.hpp"
#include "hoststats/linux/files.hpp"

namespace cindra::hoststats {

// Two heading lines, then one line per interface, receive columns before
// transmit columns:
//   Inter-|   Receive                                                |  Transmit
//    face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop
//    fifo colls carrier compressed
//       lo:    3267      29    0    0    0     0          0         0     3267      29    0    0 0
//       0       0          0
//     eth0: 332539289    7995    0    0    0     0          0         0   240358    3286    0    0
//     0     0       0          0
// Fields 6 to 8 (frame, compressed, multicast) and 14 on are not read.
InterfaceCountersList parseNetDev(std::string_view text) {
  InterfaceCountersList list;
  std::size_t lines = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    ++lines;
  }
  list.Entries.reserve(lines);
  std::size_t lineNumber = 0;
  for (std::string_view rest = text, line; text::nextLine(rest, line, text::kernelFileLines);) {
    if (++lineNumber <= 2) continue;
    // The last colon: a name such as "vlan:1" has one of its own. Searched
    // forwards, as the colon sits near the start of a long line.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    for (std::size_t next; (next = line.find(':', colon + 1)) != std::string_view::npos;) {
      colon = next;
    }
    const std::string_view name = text::trimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    // Fields 1 to 13 after the colon; the one-based field number of each
    // counter decides where it goes.
    std::array<std::uint64_t, 13> values{};
    std::string_view fieldsText = line.substr(colon + 1);
    std::string_view field;
    for (std::size_t number = 1; number <= values.size(); ++number) {
      if (!text::nextField(fieldsText, field)) {
        list.Failure = "line " + std::to_string(lineNumber) + " (" + std::string(name) +
                       "): " + std::to_string(number - 1) + " fields, 13 needed";
        return list;
      }
      if (number >= 6 && number <= 8) continue;
      const auto value = text::parseInteger<std::uint64_t>(field);
      if (!value) {
        list.Failure = "line " + std::to_string(lineNumber) + " (" + std::string(name) +
                       "): field " + std::to_string(number) + " " + quoteForError(field) +
                       " is not an unsigned integer";
        return list;
      }
      values[number - 1] = *value;
    }
    InterfaceCounters& entry = list.Entries.emplace_back();
    entry.Name = name;
    entry.BytesReceived = values[0];
    entry.PacketsReceived = values[1];
    entry.ReceiveErrors = values[2];
    entry.ReceiveDrops = values[3];
    entry.ReceiveFIFOErrors = values[4];
    entry.BytesSent = values[8];
    entry.PacketsSent = values[9];
    entry.SendErrors = values[10];
    entry.SendDrops = values[11];
    entry.SendFIFOErrors = values[12];
  }
  return list;
}

std::uint64_t parseInterfaceIndex(std::string_view text) {
  const auto index = text::parseInteger<std::uint64_t>(text::trimSpace(text));
  return index ? *index : 0;
}

namespace {

// "3\n" from /sys/class/net/NAME/ifindex; 0 when it cannot be read (the
// interface went between the two reads, or a tree without it).
std::uint64_t readInterfaceIndex(std::string_view name, FileBuffer& buffer) {
  // A name from net/dev never holds a slash; one that did must not reach
  // another directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return 0;
  const std::string path =
      common::joinPath(sysRoot(), "class/net/" + std::string(name) + "/ifindex");
  const auto text = readFirstLine(path, buffer);
  return text ? parseInterfaceIndex(*text) : 0;
}

}  // namespace

InterfaceCountersList readInterfaceCounters() {
  thread_local FileBuffer buffer(netDevBound);
  const std::string path = procPath("net/dev");
  const auto text = readWholeFile(path, buffer);
  if (!text) return {{}, describeError("read", path, text.error())};
  InterfaceCountersList list = parseNetDev(*text);
  if (list.Failure) *list.Failure = path + ": " + *list.Failure;
  // After the parse: the text lives in the buffer that the index reads reuse.
  thread_local FileBuffer indexBuffer(sysfsAttributeBound);
  for (InterfaceCounters& entry : list.Entries)
    entry.Identity = readInterfaceIndex(entry.Name, indexBuffer);
  return list;
}

}  // namespace cindra::hoststats
