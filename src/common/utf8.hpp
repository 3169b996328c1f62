#pragma once
// UTF-8 as names from outside arrive in it: decoding one character at a
// time, repairing invalid bytes, and lower-casing every letter that has a
// lower-case form, the same on every build (no locale, no C library tables).

#include <cstddef>
#include <string>
#include <string_view>

namespace cindra::text {

// Length of the well-formed UTF-8 sequence that starts at s[i]: 1 for ASCII,
// 0 when that byte starts none. The second byte's range rules out overlong
// forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4); a
// failure rejects only the lead byte, so a caller judges the bytes after it
// again on their own. Inline: the JSON encoder asks once per character.
inline std::size_t sequenceLengthUTF8(std::string_view s, std::size_t i) {
  auto inRange = [&](std::size_t pos, unsigned char low, unsigned char high) {
    if (pos >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[pos]);
    return b >= low && b <= high;
  };
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // continuation byte, or the overlong leads C0 and C1
  if (lead < 0xE0) return inRange(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead < 0xF0) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return inRange(i + 1, low, high) && inRange(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead < 0xF5) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(i + 1, low, high) && inRange(i + 2, 0x80, 0xBF) && inRange(i + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Decodes the character that starts at s[i]: its length, or 0 when the byte
// there does not begin a well-formed sequence (overlong forms, surrogates
// and values above U+10FFFF are not well formed).
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& out);

void appendUTF8(std::string& out, char32_t c);

// Each byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string toValidUTF8(std::string_view s);

// Unicode's simple lower-case mapping of one code point (one to one, no
// locale or context rules: U+0130 gives a plain i, a capital sigma always
// gives σ); code points without a lower-case form come back unchanged.
char32_t toLower(char32_t c);

// toLower for every character; bytes that are not well-formed UTF-8 are
// kept as they are.
std::string toLowerUTF8(std::string_view s);

}  // namespace cindra::text
