/*
 * Builds timestamped log lines and queues them for standard error through writeConsole.
 */
#include "service/os/log.hpp"

#include "service/os/console.hpp"

namespace cindra::service {

void appendOperand(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}

std::string formatLogPrefix(const std::tm& t) {
  return text::formatLocalTime(t, " ") + " ";
}

void logMessage(std::string_view message) {
  // Prefix, message and line feed form one queue entry, so no other line can land between them.
  std::string line = formatLogPrefix(text::localNow());
  line.append(message);
  line.push_back('\n');
  writeConsole(2, line);
}

}  // namespace cindra::service
