#pragma once
// Windows speaks UTF-16 and the service speaks UTF-8: the conversions at the
// border, as pure functions.

#include <expected>
#include <string>
#include <string_view>

namespace cindra::text {

// UTF-16 as Windows hands it out. A lone surrogate (names are not checked by
// the system) becomes U+FFFD, so every name still converts.
std::string toUTF8(std::wstring_view wide);

// UTF-8 for a Windows call. Fails on bytes that are not UTF-8, naming the
// offset, rather than passing the system a different text than was asked for.
std::expected<std::wstring, std::string> toUTF16(std::string_view utf8);

}  // namespace cindra::text
