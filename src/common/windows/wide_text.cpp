/*
 * Converts between UTF-16 and UTF-8 one code point at a time, using the shared UTF-8 encoder and
 * decoder. Towards UTF-8 every input gives a result; towards UTF-16 the first malformed byte ends
 * the conversion with an error.
 */
#include "common/windows/wide_text.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace cindra::text {

namespace {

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
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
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
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    const std::size_t length = decodeUTF8(utf8, i, c);
    if (length == 0) return std::unexpected("not UTF-8 at byte " + std::to_string(i));
    if (c >= 0x10000) {
      // The reverse split: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower bits
      // 0x200 give D83D DE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      // decodeUTF8 rejects surrogates, so this single unit is never half of a pair.
      out.push_back(static_cast<wchar_t>(c));
    }
    i += length;
  }
  return out;
}

}  // namespace cindra::text
