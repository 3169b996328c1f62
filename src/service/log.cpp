/*
 * Stamps a message with the local time and writes it to a console descriptor. logMessage builds
 * the whole line before writeConsole takes the lock, so the lock covers only the writing.
 */
#include "service/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cindra::service {

namespace {
std::mutex consoleLock;  // one writer at a time on standard output and error
}

void appendOperand(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}

std::string formatLogPrefix(const std::tm& t) {
  char buffer[64];
  // tm counts years from 1900 and months from 0, so 126 and 11 print as 2026/12.
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

std::tm localNow() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

void logMessage(std::string_view message) {
  std::string line = formatLogPrefix(localNow());
  line.append(message);
  line.push_back('\n');
  writeConsole(2, line);
}

void writeConsole(int fd, std::string_view data) {
  std::lock_guard guard(consoleLock);
  // A write may take only part of the data: if 60 of 100 bytes go out, the next pass sends the
  // other 40, still under the lock.
  while (!data.empty()) {
#ifdef _WIN32
    int n = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
#else
    ssize_t n = ::write(fd, data.data(), data.size());
#endif
    if (n < 0) {
      // A signal came before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return;  // nowhere to report a console that is gone
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cindra::service
