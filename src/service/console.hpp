#pragma once
// The router's own console output: its output mode, debug lines, and the
// duration form shared by the access log and the accept-retry message.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace cindra::service {

enum class Mode { Debug, Release, Test };

inline constexpr std::string_view modeVariable = "CINDRA_MODE";
inline constexpr std::string_view debugTag = "[CINDRA-debug]";
inline constexpr std::string_view logTag = "[CINDRA]";

// How long the process waits at its end for queued console lines to be
// written (see flushConsole).
inline constexpr std::chrono::milliseconds consoleExitWait{2000};

// Unset or empty is debug; "debug", "release" and "test" name themselves.
std::expected<Mode, std::string> parseMode(const char* value);

// Reads CINDRA_MODE once. An invalid value ends the process with a message
// that names the value and the valid ones.
void initialiseMode();
Mode outputMode();

// In debug mode: the debug tag, a space and the line, on standard output.
void debugPrint(std::string_view line);
// In debug mode: the debug tag, " [ERROR] " and the text, on standard error.
void debugPrintError(std::string_view text);

// 1.5µs, 999.999999ms, 1m30.5s, 1h0m0s: whole units with the exact fraction
// and no trailing zeros.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace cindra::service
