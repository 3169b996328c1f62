#pragma once
// Text as the console shows it: names from outside quoted so that they
// never reach a terminal as control characters, and durations.

#include <chrono>
#include <string>
#include <string_view>

namespace cindra::service {

// Go-syntax double-quoted string: \" \\ and \a \b \f \n \r \t \v, \xNN for
// other control bytes and bytes that are not valid UTF-8, \uNNNN for
// characters that do not print.
std::string quoteString(std::string_view text);

// A name from outside as the console shows it: unchanged when quoteString
// would only add the quotes, else quoteString's form, so that control
// characters and invalid bytes never reach the terminal as themselves.
std::string consoleText(std::string_view text);

// 1.5µs, 999.999999ms, 1m30.5s, 1h0m0s: whole units with the exact fraction
// and no trailing zeros.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace cindra::service
