/*
 * Gathers the lines and fields that the header's inline steppers find, recognises white space from
 * raw bytes, and folds ASCII case. The views that scanLines, fields and trimSpace return point
 * into the caller's text, which must outlive them.
 */
#include "common/text.hpp"

namespace cindra::text {

std::vector<std::string_view> scanLines(std::string_view text, LineRule rule) {
  std::vector<std::string_view> lines;
  for (std::string_view line; nextLine(text, line, rule);) lines.push_back(line);
  return lines;
}

bool isSpaceAt(std::string_view s, std::size_t pos, std::size_t& length) {
  // Bytes past the end read as 0, which matches no continuation byte, so a sequence cut short is
  // not a space and no case needs its own bounds check.
  auto byte = [&](std::size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  unsigned b0 = byte(pos);
  // One case per lead byte of a white-space character; the cases look alike
  // because each checks its own continuation bytes.
  switch (b0) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      length = 1;
      return true;
    case 0xC2:  // U+0085, U+00A0
      if (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0) {
        length = 2;
        return true;
      }
      return false;
    case 0xE1:  // U+1680
      if (byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80) {
        length = 3;
        return true;
      }
      return false;
    case 0xE2: {
      unsigned b1 = byte(pos + 1), b2 = byte(pos + 2);
      // After E2 80, the bytes 80 to 8A give U+2000 to U+200A, A8 and A9 the two separators, AF
      // U+202F; E2 81 9F is U+205F.
      bool space =
          (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
          (b1 == 0x81 && b2 == 0x9F);
      if (space) length = 3;
      return space;
    }
    case 0xE3:  // U+3000
      if (byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) {
        length = 3;
        return true;
      }
      return false;
    default:
      return false;
  }
}

std::string_view trimSpace(std::string_view s) {
  s.remove_prefix(skipSpace(s, 0));
  while (!s.empty()) {
    const unsigned char last = static_cast<unsigned char>(s.back());
    // The same last byte can close a space or a letter: U+00A0 is C2 A0, but à is C3 A0. The
    // forward walk tells them apart.
    if (last >= 0x80) break;  // may end in a multi-byte space
    if (!isASCIISpace(last)) return s;
    s.remove_suffix(1);
  }
  // Walk forward and remember where the last non-space character ended,
  // since UTF-8 cannot be decoded backwards cheaply here.
  std::size_t len = 0;
  std::size_t lastEnd = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (isSpaceAt(s, i, len)) {
      i += len;
    } else {
      // One byte at a time is enough, since continuation bytes start no space. For "x", U+00A0,
      // "y", U+00A0 lastEnd finishes at 4, which keeps the inner space and cuts the final one.
      ++i;
      lastEnd = i;
    }
  }
  return s.substr(0, lastEnd);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view field; nextField(s, field);) out.push_back(field);
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes the length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace cindra::text
