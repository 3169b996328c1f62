#pragma once
// The program's own log: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message", written in one piece so that lines of
// concurrent tasks never interleave.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

// A message operand: a string unchanged, a list as "[a b c]".
inline void appendOperand(std::string& out, std::string_view text) { out.append(text); }
inline void appendOperand(std::string& out, const char* text) { out.append(text); }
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

// Writes all of `data` to a file descriptor (1 or 2) with as few writes as
// the system allows, under one process-wide lock.
void writeConsole(int fd, std::string_view data);

// The local time now, broken down.
std::tm localNow();

}  // namespace cindra::service
