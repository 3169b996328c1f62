#pragma once
// The small pieces of HTTP field text that several parsers share: optional
// white space, comma-separated lists, and the authority of a URI.

#include <optional>
#include <string_view>
#include <vector>

namespace cindra::service {

// HTTP's optional white space: spaces and tabs.
inline constexpr std::string_view optionalWhiteSpace = " \t";

// `text` without the characters of `white` at either end.
std::string_view trimWhiteSpace(std::string_view text, std::string_view white = optionalWhiteSpace);

// `text` without the characters of `white` at its start.
std::string_view skipWhiteSpace(std::string_view text, std::string_view white = optionalWhiteSpace);

// The items of a comma-separated field value, one at a time, each trimmed
// of `white`, empty ones kept (a caller decides what an empty item means):
// "gzip , chunked" gives gzip and chunked, "a,,b" gives a, "" and b, "" gives
// one empty item. Nothing is copied or collected, so a scan that stops at
// the first item it refuses reads no further.
class FieldList {
 public:
  explicit FieldList(std::string_view value, std::string_view white = optionalWhiteSpace)
      : rest_(value), white_(white) {}
  // The next item; false once the last has been taken.
  bool next(std::string_view& item);

 private:
  std::string_view rest_;
  std::string_view white_;
  bool done_ = false;
};

// All the items of a value as FieldList gives them.
std::vector<std::string_view> fieldListItems(std::string_view value,
                                             std::string_view white = optionalWhiteSpace);

// The authority at the start of `text`: all of it up to the first of `ends`.
std::string_view leadingAuthority(std::string_view text, std::string_view ends = "/?#");

// A URI of the form scheme "://" authority rest, split where the authority
// ends (at the first of `ends` after "://"):
// "http://board:6969/devices?x=1" gives "http", "board:6969" and
// "/devices?x=1". The scheme may be empty ("://board"); none without "://".
struct SchemeAuthority {
  std::string_view Scheme;
  std::string_view Authority;
  std::string_view Rest;  // from the end of the authority on; empty at the end
};
std::optional<SchemeAuthority> splitSchemeAuthority(std::string_view uri,
                                                    std::string_view ends = "/?#");

}  // namespace cindra::service
