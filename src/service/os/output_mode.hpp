#pragma once
// The output mode (CINDRA_MODE) and the lines that only debug mode prints.

#include <expected>
#include <string>
#include <string_view>

namespace cindra::service {

enum class Mode { Debug, Release, Test };

inline constexpr std::string_view modeVariable = "CINDRA_MODE";
inline constexpr std::string_view debugTag = "[CINDRA-debug]";
inline constexpr std::string_view logTag = "[CINDRA]";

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

}  // namespace cindra::service
