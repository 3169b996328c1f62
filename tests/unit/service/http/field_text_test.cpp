// The shared pieces of HTTP field text: white space, lists, authorities.
#include "service/http/field_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace cindra::service {
namespace {

// Trimming works on both ends and skipping only on the front; neither touches blanks inside.
// Carriage return and line feed are not in optionalWhiteSpace, so they stay.
TEST(TrimWhiteSpace, Table) {
  struct Case {
    std::string_view in;
    // The set of characters to strip, which each caller chooses.
    std::string_view white;
    std::string_view trimmed;
    std::string_view skipped;
  } cases[] = {
      {"", optionalWhiteSpace, "", ""},
      {" \t ", optionalWhiteSpace, "", ""},
      {"chunked", optionalWhiteSpace, "chunked", "chunked"},
      {" \tchunked\t ", optionalWhiteSpace, "chunked", "chunked\t "},
      {"a b", optionalWhiteSpace, "a b", "a b"},
      {"\r\nx\n", optionalWhiteSpace, "\r\nx\n", "\r\nx\n"},
      // Spaces only: a tab stays.
      {" \t1.2.3.4\t ", " ", "\t1.2.3.4\t", "\t1.2.3.4\t "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.in, c.white), c.trimmed) << '"' << c.in << '"';
    EXPECT_EQ(skipWhiteSpace(c.in, c.white), c.skipped) << '"' << c.in << '"';
  }
}

// There is one item more than there are commas, so an empty text gives one empty item and ","
// gives two. Empty items are kept; a caller that wants none has to drop them.
TEST(FieldListItems, Table) {
  using Items = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    std::string_view white;
    Items items;
  } cases[] = {
      {"", optionalWhiteSpace, {""}},
      {"chunked", optionalWhiteSpace, {"chunked"}},
      {"gzip , chunked", optionalWhiteSpace, {"gzip", "chunked"}},
      {"\tgzip\t,\tchunked\t", optionalWhiteSpace, {"gzip", "chunked"}},
      {"a,,b", optionalWhiteSpace, {"a", "", "b"}},
      {",", optionalWhiteSpace, {"", ""}},
      {"a, ", optionalWhiteSpace, {"a", ""}},
      {" , a", optionalWhiteSpace, {"", "a"}},
      {"a b, c", optionalWhiteSpace, {"a b", "c"}},
      {"192.0.2.1,\t198.51.100.2", " ", {"192.0.2.1", "\t198.51.100.2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldListItems(c.in, c.white), c.items) << c.in;
}

TEST(SplitSchemeAuthority, Table) {
  struct Case {
    std::string_view in;
    // Where '#' is not in the set it stays in the authority, as in "board#top".
    std::string_view ends;
    std::optional<SchemeAuthority> parts;
  } cases[] = {
      {"http://board:6969/devices?x=1", "/?#",
       SchemeAuthority{"http", "board:6969", "/devices?x=1"}},
      {"http://board:6969", "/?#", SchemeAuthority{"http", "board:6969", ""}},
      {"http://board?x", "/?#", SchemeAuthority{"http", "board", "?x"}},
      {"http://board#top/x", "/?#", SchemeAuthority{"http", "board", "#top/x"}},
      {"http://board#top/x", "/?", SchemeAuthority{"http", "board#top", "/x"}},
      {"http://", "/?#", SchemeAuthority{"http", "", ""}},
      {"://board/", "/?#", SchemeAuthority{"", "board", "/"}},
      {"http://user@board/", "/?#", SchemeAuthority{"http", "user@board", "/"}},
      {"a://b://c/d", "/?#", SchemeAuthority{"a", "b:", "//c/d"}},
      {"board:6969", "/?#", std::nullopt},
      {"//board/", "/?#", std::nullopt},
      {"/devices", "/?#", std::nullopt},
      {"", "/?#", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = splitSchemeAuthority(c.in, c.ends);
    // Stops the table on a mismatch, because the lines below read both values.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.in;
    if (!parts) continue;
    EXPECT_EQ(parts->Scheme, c.parts->Scheme) << c.in;
    EXPECT_EQ(parts->Authority, c.parts->Authority) << c.in;
    EXPECT_EQ(parts->Rest, c.parts->Rest) << c.in;
  }
}

TEST(LeadingAuthority, Table) {
  // For text that has no scheme in front. It ends at the first '/', '?' or '#', or takes
  // everything if none is there, so the result can be empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"board:6969/devices", "board:6969"},
      {"board?x", "board"},
      {"board#x", "board"},
      {"board", "board"},
      {"/x", ""},
      {"", ""},
  };
  for (const auto& [in, authority] : cases) EXPECT_EQ(leadingAuthority(in), authority) << in;
}

}  // namespace
}  // namespace cindra::service
