#pragma once
// The program's own log: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message", written in one piece so that lines of
// concurrent tasks never interleave.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.hpp"

namespace cindra::service {

// A message operand: a string unchanged, a list as "[a b c]".
inline void appendOperand(std::string& out, std::string_view text) {
  out.append(text);
}
inline void appendOperand(std::string& out, const char* text) {
  out.append(text);
}
void appendOperand(std::string& out, const std::vector<std::string>& list);

// "2026/12/18 13:45:01 " for the given local time.
std::string formatLogPrefix(const std::tm& local);

// Prefixes the local date and time and writes the line to standard error.
void logMessage(std::string_view message);

// Operands joined by single spaces.
template <class... Operands>
void log(const Operands&... operands) {
  std::string message;
  bool first = true;
  ((message.append(first ? "" : " "), first = false, appendOperand(message, operands)), ...);
  logMessage(message);
}

}  // namespace cindra::service
