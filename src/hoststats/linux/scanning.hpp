#pragma once
// Walking kernel text without copying it: lines of any length, fields at runs
// of white space, and the number forms the kernel writes.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "service/text.hpp"

namespace cindra::hoststats {

// Takes the next line off `rest` (without its line feed, or a carriage return
// before it). False when nothing is left; a final line needs no line feed.
inline bool nextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t end = rest.find('\n');
  line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

// White space as cindra::text counts it (ASCII and Unicode's spaces in
// UTF-8), with the ASCII bytes decided inline: kernel text is ASCII, and a
// call per byte would cost more than reading the file.
inline bool isASCIISpace(unsigned char c) {
  return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}

// The end of the run of white space that starts at `at`.
inline std::size_t skipSpace(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (isASCIISpace(c)) {
      ++at;
    } else if (c >= 0x80 && text::isSpaceAt(text, at, length)) {
      at += length;
    } else {
      break;
    }
  }
  return at;
}

// The end of the run of other characters that starts at `at`.
inline std::size_t skipNonSpace(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80 ? isASCIISpace(c) : text::isSpaceAt(text, at, length)) break;
    ++at;
  }
  return at;
}

// text::trimSpace, fast where the ends are ASCII.
inline std::string_view trimmed(std::string_view text) {
  text.remove_prefix(skipSpace(text, 0));
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    if (last >= 0x80) return cindra::text::trimSpace(text);  // may end in a multi-byte space
    if (!isASCIISpace(last)) break;
    text.remove_suffix(1);
  }
  return text;
}

// Takes the next field off `rest`, fields being separated by runs of white
// space. False when only white space is left.
inline bool nextField(std::string_view& rest, std::string_view& field) {
  const std::size_t start = skipSpace(rest, 0);
  if (start == rest.size()) {
    rest = {};
    return false;
  }
  const std::size_t end = skipNonSpace(rest, start);
  field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return true;
}

// A decimal integer of 0 to 2^64-1, digits only.
inline std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A signed 64-bit decimal integer, with an optional "+" or "-".
inline std::optional<std::int64_t> parseSigned(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  std::int64_t value = 0;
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

}  // namespace cindra::hoststats
