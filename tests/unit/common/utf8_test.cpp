// UTF-8 repair and lower-casing: the same on every build.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace cindra::text {
namespace {

TEST(ToValidUTF8, EachInvalidByteBecomesReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {"eth0", "eth0"},
      {"caf\xc3\xa9 \xf0\x9f\x93\xb6", "caf\xc3\xa9 \xf0\x9f\x93\xb6"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},                                                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toValidUTF8(in), out);
}

TEST(ToLower, SimpleMappingOfEveryScript) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},         {U'z', U'z'},     {0x00C4, 0x00E4},    // Ä ä
      {0x00D6, 0x00F6},     {0x00DE, 0x00FE}, {0x00D7, 0x00D7},    // Ö ö, Þ þ, × stays
      {0x00DF, 0x00DF},     {0x0100, 0x0101}, {0x0101, 0x0101},    // ß stays, Ā ā
      {0x0130, U'i'},       {0x0178, 0x00FF}, {0x03A3, 0x03C3},    // İ i, Ÿ ÿ, Σ σ
      {0x03C2, 0x03C2},     {0x0416, 0x0436}, {0x0400, 0x0450},    // ς stays, Ж ж, Ѐ ѐ
      {0x0531, 0x0561},     {0x10A0, 0x2D00}, {0x1EA0, 0x1EA1},    // Ա ա, Ⴀ ⴀ, Ạ ạ
      {0x2126, 0x03C9},     {0x212A, U'k'},   {0x216B, 0x217B},    // Ohm, Kelvin, Ⅻ ⅻ
      {0x24B6, 0x24D0},     {0xFF21, 0xFF41}, {0x10400, 0x10428},  // Ⓐ ⓐ, Ａ ａ, Deseret
      {0x1E900, 0x1E922},   {0x4E2D, 0x4E2D}, {U'1', U'1'},        // Adlam, 中 stays
      {0x10FFFF, 0x10FFFF},
  };
  for (auto [upper, lower] : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(toLower(upper)), static_cast<std::uint32_t>(lower))
        << std::hex << static_cast<std::uint32_t>(upper);
}

TEST(ToLowerUTF8, Text) {
  const std::pair<std::string, std::string> cases[] = {
      {"Core 0", "core 0"},         {"\xc3\x84\xc3\x96", "\xc3\xa4\xc3\xb6"},  // ÄÖ
      {"\xe2\x84\xaa", "k"},         // the Kelvin sign: shorter
      {"\xc8\xba", "\xe2\xb1\xa5"},  // Ⱥ to ⱥ: longer
      {"A\xff\xc3", "a\xff\xc3"},    // invalid bytes kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toLowerUTF8(in), out);
}

}  // namespace
}  // namespace cindra::text
