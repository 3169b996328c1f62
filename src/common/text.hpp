#pragma once
// Walking text without copying it: lines under a named length rule, white
// space (ASCII and Unicode's spaces in UTF-8), fields at runs of it, and
// ASCII case.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::text {

// How long a line may be, not counting its line feed (a carriage return
// before it counts). A reader stops silently at the first longer line,
// keeping the lines before it.
struct LineRule {
  std::size_t Longest;
};

// Longest line of a tool's output (iw), as a line scanner of fixed buffer
// would take it.
inline constexpr std::size_t maxLineLength = 65535;
inline constexpr LineRule toolOutputLines{maxLineLength};
// Kernel files: lines of any length.
inline constexpr LineRule kernelFileLines{std::string_view::npos};

// Takes the next line off `rest` (without its line feed, or a carriage
// return before it). False when nothing is left or the next line breaks
// `rule`; a final line needs no line feed.
inline bool nextLine(std::string_view& rest, std::string_view& line, LineRule rule) {
  if (rest.empty()) return false;
  const std::size_t end = rest.find('\n');
  const std::string_view candidate = rest.substr(0, end);
  if (candidate.size() > rule.Longest) return false;
  line = candidate;
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

// Every line of `text` as nextLine takes them.
std::vector<std::string_view> scanLines(std::string_view text, LineRule rule);

// True when the bytes at `text[pos]` start a white-space character: ASCII
// space, \t \n \v \f \r, or one of Unicode's white-space characters in UTF-8
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `length` receives the character's byte count.
bool isSpaceAt(std::string_view text, std::size_t pos, std::size_t& length);

// The ASCII white-space bytes, decided inline: most text is ASCII, and a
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
    } else if (c >= 0x80 && isSpaceAt(text, at, length)) {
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
    if (c < 0x80 ? isASCIISpace(c) : isSpaceAt(text, at, length)) break;
    ++at;
  }
  return at;
}

// Removes white space (as isSpaceAt) from both ends.
std::string_view trimSpace(std::string_view text);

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

// Splits at runs of white space (as nextField); no empty fields.
std::vector<std::string_view> fields(std::string_view text);

std::string toLowerASCII(std::string_view text);

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b);

}  // namespace cindra::text
