#pragma once
// Text handling shared by the parsers of tool output and kernel files.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::text {

// Longest line the line reader accepts, not counting its line feed.
inline constexpr std::size_t maxLineLength = 65535;

// Splits captured output into lines: a line ends at a line feed, a carriage
// return right before it is dropped, the last line needs no line feed.
// Stops silently at the first line longer than maxLineLength, keeping the
// lines before it.
std::vector<std::string_view> scanLines(std::string_view text);

// True when the bytes at `text[pos]` start a white-space character: ASCII
// space, \t \n \v \f \r, or one of Unicode's white-space characters in UTF-8
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `length` receives the character's byte count.
bool isSpaceAt(std::string_view text, std::size_t pos, std::size_t& length);

// Removes white space (as isSpaceAt) from both ends.
std::string_view trimSpace(std::string_view text);

// Splits at runs of white space (as isSpaceAt); no empty fields.
std::vector<std::string_view> fields(std::string_view text);

std::string toLowerASCII(std::string_view text);

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b);

}  // namespace cindra::text
