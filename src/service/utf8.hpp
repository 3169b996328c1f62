#pragma once
// UTF-8 as names from outside arrive in it: decoding one character at a
// time, repairing invalid bytes, and lower-casing every letter that has a
// lower-case form, the same on every build (no locale, no C library tables).

#include <cstddef>
#include <string>
#include <string_view>

namespace cindra::text {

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
