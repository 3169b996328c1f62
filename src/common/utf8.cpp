#include "common/utf8.hpp"

#include <algorithm>
#include <iterator>

#include "common/lower_case_table.hpp"

namespace cindra::text {

namespace {

// Rewrites `s` a character at a time: `character` gets each well-formed one
// (its value and its bytes), `invalid` each byte that is not part of one.
template <class Character, class Invalid>
std::string mapUTF8(std::string_view s, Character character, Invalid invalid) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t length = decodeUTF8(s, i, c);
    if (length == 0) {
      invalid(out, s[i++]);
      continue;
    }
    character(out, c, s.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& out) {
  const std::size_t length = sequenceLengthUTF8(s, i);
  if (length == 0) return 0;
  const auto lead = static_cast<unsigned char>(s[i]);
  char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  out = value;
  return length;
}

void appendUTF8(std::string& out, char32_t c) {
  auto byte = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

std::string toValidUTF8(std::string_view s) {
  return mapUTF8(
      s, [](std::string& out, char32_t, std::string_view bytes) { out.append(bytes); },
      [](std::string& out, char) { out += "\xEF\xBF\xBD"; });
}

char32_t toLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  // The runs are sorted and do not overlap: the last one that starts at or
  // below c is the only one that can hold it.
  auto next = std::upper_bound(std::begin(lowerCaseRuns), std::end(lowerCaseRuns), c,
                               [](char32_t v, const LowerCaseRun& run) { return v < run.First; });
  if (next == std::begin(lowerCaseRuns)) return c;
  const LowerCaseRun& run = *std::prev(next);
  if (c > run.Last || (c - run.First) % run.Stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.Delta);
}

std::string toLowerUTF8(std::string_view s) {
  return mapUTF8(
      s, [](std::string& out, char32_t c, std::string_view) { appendUTF8(out, toLower(c)); },
      [](std::string& out, char byte) { out.push_back(byte); });
}

}  // namespace cindra::text
