#pragma once
// The number forms that kernel files and tool output write.

#include <charconv>
#include <cmath>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace cindra::text {

// A decimal integer that fits in T: digits only, with an optional "+" or "-"
// where T is signed. "12dBm", "+-1", " 1" and "" are not integers.
template <std::integral T>
std::optional<T> parseInteger(std::string_view text) {
  if constexpr (std::is_signed_v<T>) {
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A finite decimal number ("12", "-0.5", "1e3"); infinities, NaN and values
// beyond the range of a double are not numbers here.
inline std::optional<double> parseDecimal(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace cindra::text
