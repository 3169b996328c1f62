/*
 * Converts text between the UTF-16 of Windows wide strings and UTF-8, one code point at a time and
 * with no state kept between calls. The two directions treat bad input differently: toUTF8 cannot
 * report failure and puts U+FFFD for each unpaired surrogate, while toUTF16 stops at the first
 * malformed sequence and returns an error that gives its byte offset.
 */
#include "service/windows/wide_text.hpp"

#include <cstdint>

namespace cindra::text {

namespace {

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::string toUTF8(std::wstring_view wide) {
  static_assert(sizeof(wchar_t) == 2, "Windows wide text is UTF-16");
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = static_cast<std::uint16_t>(wide[i]);
    if (isHighSurrogate(c) && i + 1 < wide.size() &&
        isLowSurrogate(static_cast<std::uint16_t>(wide[i + 1]))) {
      const char32_t low = static_cast<std::uint16_t>(wide[++i]);
      // Each half carries ten bits. For D83D DE80 that is 0x3D << 10 = 0xF400, plus 0x280, plus
      // 0x10000: U+1F680.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
      c = 0xFFFD;
    }
    appendUTF8(out, c);
  }
  return out;
}

std::expected<std::wstring, std::string> toUTF16(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = byte(i);
    // Zero marks a byte that cannot start a sequence: a continuation byte, C0 and C1 (which could
    // only begin overlong forms), and F5 upwards.
    const std::size_t length = lead < 0x80                    ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    // The length check has to come before the loop, which reads up to length - 1 bytes past i.
    bool valid = length != 0 && i + length <= utf8.size();
    // Keeps only the payload bits of the lead byte: 0xE2 with length 3 is masked with 0x0F and
    // leaves 2.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    valid = valid && !(length == 3 && c < 0x800) && !(length == 4 && c < 0x10000) &&
            c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!valid) return std::unexpected("not UTF-8 at byte " + std::to_string(i));
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
    i += length;
  }
  return out;
}

}  // namespace cindra::text
