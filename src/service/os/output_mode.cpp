/*
 * Takes the output mode from the environment at startup and prints debug lines only while that
 * mode is Debug.
 */
#include "service/os/output_mode.hpp"

#include <cstdlib>

#include "service/os/console.hpp"

namespace cindra::service {

namespace {
Mode currentMode = Mode::Debug;  // set once by initialiseMode before any task starts

}  // namespace

// Null and empty both mean Debug. The match is exact, so "Release" is an error.
std::expected<Mode, std::string> parseMode(const char* value) {
  std::string_view mode = value == nullptr ? "" : value;
  if (mode.empty() || mode == "debug") return Mode::Debug;
  if (mode == "release") return Mode::Release;
  if (mode == "test") return Mode::Test;
  return std::unexpected("cindra mode unknown: " + std::string(mode) +
                         " (available mode: debug release test)");
}

void initialiseMode() {
  auto mode = parseMode(std::getenv(std::string(modeVariable).c_str()));
  if (!mode) {
    writeConsole(2, "panic: " + mode.error() + "\n");
    // _Exit ends the process without waiting for the writer thread, so the queued message must be
    // flushed first or it could be lost.
    flushConsole(consoleExitWait);
    std::_Exit(2);
  }
  currentMode = *mode;
}

Mode outputMode() {
  return currentMode;
}

void debugPrint(std::string_view line) {
  if (currentMode != Mode::Debug) return;
  std::string out(debugTag);
  out.push_back(' ');
  out.append(line);
  // A line feed is added only if the caller's line lacks one, whereas debugPrintError adds one
  // regardless.
  if (out.back() != '\n') out.push_back('\n');
  writeConsole(1, out);
}

void debugPrintError(std::string_view text) {
  if (currentMode != Mode::Debug) return;
  std::string out(debugTag);
  out.append(" [ERROR] ");
  out.append(text);
  out.push_back('\n');
  writeConsole(2, out);
}

}  // namespace cindra::service
