/*
 * Turns an environment setting into the process-wide output mode, gates the debug lines on it, and
 * renders durations as short text. initialiseMode stores what parseMode accepts in one plain
 * variable with no lock, so it has to run before other threads read the mode. Until then the mode
 * is Debug, and debug lines are printed.
 */
#include "service/console.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "service/log.hpp"

namespace cindra::service {

namespace {
Mode currentMode = Mode::Debug;  // set once by initialiseMode before any task starts

// "<integer>.<fraction>" of `value` / 10^digits, trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  // Filled from the right over zeros, so leading zeros of the fraction survive: 1005 with 3 digits
  // gives "1.005", not "1.5".
  std::string frac(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    frac[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out.push_back('.');
  out += frac;
}
}  // namespace

std::expected<Mode, std::string> parseMode(const char* value) {
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text
  // first. The comparison is case-sensitive: "Debug" is an error.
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
    // _Exit runs no destructors or atexit handlers, so the queued message has to be flushed here
    // or it could be lost.
    flushConsole(consoleExitWait);
    std::_Exit(2);
  }
  currentMode = *mode;
}

Mode outputMode() { return currentMode; }

void debugPrint(std::string_view line) {
  if (currentMode != Mode::Debug) return;
  std::string out(debugTag);
  out.push_back(' ');
  out.append(line);
  // The tag keeps `out` from being empty, so back() is valid; a line that already ends in a
  // newline gets no second one.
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

std::string formatDuration(std::chrono::nanoseconds duration) {
  std::int64_t count = duration.count();
  if (count == 0) return "0s";
  std::string out;
  if (count < 0) out.push_back('-');
  // Magnitude as unsigned so that the most negative value still works.
  std::uint64_t ns = count < 0 ? 0 - static_cast<std::uint64_t>(count)
                               : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t second = 1'000'000'000;
  if (ns < second) {
    if (ns < 1'000) {
      out += std::to_string(ns);
      out += "ns";
    } else if (ns < 1'000'000) {
      appendFraction(out, ns, 3);
      out += "µs";
    } else {
      appendFraction(out, ns, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t seconds = ns / second;
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Seconds and the remainder go in as one nanosecond count: 90.5s leaves 30500000000, printed as
  // "30.5" after "1m".
  appendFraction(out, (seconds % 60) * second + ns % second, 9);
  out += "s";
  return out;
}

}  // namespace cindra::service
