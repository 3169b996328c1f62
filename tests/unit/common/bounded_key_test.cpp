// The rule that bounds names from the machine as keys.
#include "common/bounded_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cindra::text {
namespace {

// Repeats a whole string where std::string(n, c) can only repeat one char: "ä" and "€" take
// several bytes. Zero repetitions give an empty string.
std::string times(std::size_t n, std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// A name longer than the bound keeps its first Longest - 17 bytes, followed by "~" and 16 hex
// digits. With the bound of 64 that is 47 + 17, with 20 it is "cor" + 17. When byte 47 falls
// inside a character, the cut moves back to that character's start, as with 46 letters and "ä".
TEST(BoundedKey, CutsLongNamesAtACharacterAndAddsTheirHash) {
  struct Case {
    const char* Name;
    std::string Input;
    std::size_t Longest;
    std::string Expected;
  };
  const Case cases[] = {
      {"empty", "", longestKey, ""},
      {"short", "coretemp_package_id_0", longestKey, "coretemp_package_id_0"},
      {"exactly the bound", std::string(64, 'a'), longestKey, std::string(64, 'a')},
      {"one byte over", std::string(65, 'a'), longestKey,
       std::string(47, 'a') + "~8087e9a889f8a14c"},
      {"a two-byte character across the cut", times(46, "a") + "ä" + times(20, "a"), longestKey,
       times(46, "a") + "~6440c37b153cccc8"},
      {"a three-byte character across the cut", times(45, "a") + "€" + times(20, "a"), longestKey,
       times(45, "a") + "~7299cbc1028260ec"},
      {"a four-byte character across the cut", times(44, "a") + "😀" + times(20, "a"), longestKey,
       times(44, "a") + "~8ad8d52af0635c58"},
      {"a character that ends right at the cut", times(45, "a") + "ä" + times(20, "a"), longestKey,
       times(45, "a") + "ä~4f0b823d1cc62dcb"},
      {"no UTF-8 at all", std::string(200, '\x80'), longestKey,
       std::string(47, '\x80') + "~176426f380832bc5"},
      {"a shorter bound", "coretemp_package_id_0", 20, "cor~42ed661ceb1a3efa"},
  };
  for (const Case& c : cases) {
    const std::string key = boundedKey(c.Input, c.Longest);
    EXPECT_EQ(key, c.Expected) << c.Name;
    // Holds for cut and uncut names alike; a cut that moved back gives a key below the bound, such
    // as 46 + 17 = 63.
    EXPECT_LE(key.size(), c.Longest) << c.Name;
  }
}

// The two names differ only in their last byte, number 3000, far behind the 47 bytes kept, so the
// keys stay apart only because the hash covers the whole name.
TEST(BoundedKey, KeepsLongNamesThatShareTheirStartApart) {
  const std::string first = std::string(2999, 'l') + "z";
  const std::string second = std::string(2999, 'l') + "y";
  EXPECT_EQ(boundedKey(first), std::string(47, 'l') + "~b72273cdb138f3a3");
  EXPECT_EQ(boundedKey(second), std::string(47, 'l') + "~b72274cdb138f556");
  // The same name always gives the same key.
  EXPECT_EQ(boundedKey(first), boundedKey(std::string(first)));
}

}  // namespace
}  // namespace cindra::text
