// The line reader, and trimming and fields with Unicode space.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace cindra::service {
namespace {

TEST(ScanLines, LineRules) {
  using text::scanLines;
  EXPECT_EQ(scanLines("", text::toolOutputLines), std::vector<std::string_view>{});
  EXPECT_EQ(scanLines("a\n", text::toolOutputLines), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(scanLines("a\r\nb", text::toolOutputLines), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(scanLines("\n\nx\r", text::toolOutputLines),
            (std::vector<std::string_view>{"", "", "x"}));
  // Only a carriage return right before the line feed goes.
  EXPECT_EQ(scanLines("a\rb\n", text::toolOutputLines), (std::vector<std::string_view>{"a\rb"}));
}

TEST(ScanLines, StopsAtTheFirstOverlongLine) {
  std::string longest(text::maxLineLength, 'x');
  std::string tooLong(text::maxLineLength + 1, 'y');
  auto lines =
      text::scanLines("first\n" + longest + "\n" + tooLong + "\nafter\n", text::toolOutputLines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), text::maxLineLength);
  // A carriage return counts towards the length.
  EXPECT_EQ(text::scanLines(longest + "\r\nafter", text::toolOutputLines).size(), 0u);
}

TEST(Text, TrimAndFieldsKnowUnicodeSpace) {
  EXPECT_EQ(text::trimSpace(" \t\v\f\r\n x y \n"), "x y");
  EXPECT_EQ(text::trimSpace("\u00a0\u3000name\u2003\u0085"), "name");
  EXPECT_EQ(text::trimSpace("\u00e9t\u00e9"), "\u00e9t\u00e9");  // é is no space
  EXPECT_EQ(text::fields("  a\u2000b\t\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(text::fields(" \u205f "), std::vector<std::string_view>{});
}

}  // namespace
}  // namespace cindra::service
