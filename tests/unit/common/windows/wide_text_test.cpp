// Friendly names and paths between UTF-16 and UTF-8, checked against the
// system's own conversion as well.
#include "common/windows/wide_text.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace cindra::text {
namespace {

// The reference result, made by Windows itself. The first call has no output buffer and only
// returns the size needed; the second fills a string of that size. Empty text returns early
// because WideCharToMultiByte treats a length of zero as an error.
std::string systemUTF8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

struct NameCase {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

class FriendlyNames : public ::testing::TestWithParam<NameCase> {};

// Three checks for each name: our conversion gives the expected bytes, the system gives the same
// ones, and converting those bytes back restores the wide text. The ASSERT has to precede the
// dereference of back, which holds no value on failure.
TEST_P(FriendlyNames, BothWays) {
  EXPECT_EQ(toUTF8(GetParam().wide), GetParam().utf8);
  EXPECT_EQ(systemUTF8(GetParam().wide), GetParam().utf8);
  const auto back = toUTF16(GetParam().utf8);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, GetParam().wide);
}

// The lambda turns each name into part of the test's name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, FriendlyNames,
    ::testing::Values(
        NameCase{"Empty", L"", ""}, NameCase{"Ethernet", L"Ethernet", "Ethernet"},
        NameCase{"WithBlankAndDigit", L"Ethernet 2", "Ethernet 2"},
        NameCase{"WiFi", L"Wi-Fi", "Wi-Fi"},
        NameCase{"VirtualSwitch", L"vEthernet (Default Switch)", "vEthernet (Default Switch)"},
        NameCase{"LocalAreaConnection", L"Local Area Connection* 1", "Local Area Connection* 1"},
        NameCase{"German", L"Drahtlosnetzwerkverbindung \u00e4\u00f6\u00fc\u00df",
                 "Drahtlosnetzwerkverbindung \xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"},
        NameCase{"Russian", L"\u0421\u0435\u0442\u044c 2", "\xd0\xa1\xd0\xb5\xd1\x82\xd1\x8c 2"},
        NameCase{"Chinese", L"\u4ee5\u592a\u7f51", "\xe4\xbb\xa5\xe5\xa4\xaa\xe7\xbd\x91"},
        NameCase{"TopOfTheBasicPlane", L"\uffef", "\xef\xbf\xaf"},
        // Beyond the basic plane: a surrogate pair in UTF-16, four bytes in UTF-8.
        NameCase{"SurrogatePair", L"LAN \U0001F680", "LAN \xf0\x9f\x9a\x80"},
        NameCase{"LastCodePoint", L"\U0010FFFF", "\xf4\x8f\xbf\xbf"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(ToUTF8, LoneSurrogatesBecomeReplacementCharacters) {
  // Names are not checked by the system, so a broken one must still convert.
  const std::string replacement = "\xef\xbf\xbd";
  // The b must survive: the unit after an unpaired high surrogate is looked at but not consumed.
  EXPECT_EQ(toUTF8(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}),
            "a" + replacement + "b");
  EXPECT_EQ(toUTF8(std::wstring{static_cast<wchar_t>(0xDC00)}), replacement);
  // Here the high surrogate is the last unit, so there is no following unit to look at.
  EXPECT_EQ(toUTF8(std::wstring{L'x', static_cast<wchar_t>(0xD83D)}), "x" + replacement);
  // A low surrogate before a high one is no pair.
  EXPECT_EQ(toUTF8(std::wstring{static_cast<wchar_t>(0xDE80), static_cast<wchar_t>(0xD83D)}),
            replacement + replacement);
}

struct BadUTF8Case {
  const char* name;
  std::string bytes;
  std::string failure;
};

// The offset in the message is where the bad sequence starts, not where it breaks. In
// ContinuationMissing the wrong byte is the parenthesis at 1, yet the error says 0; in Surrogate
// the x is good, so the sequence starts at 1.
TEST(ToUTF16, RefusesWhatIsNotUTF8) {
  const BadUTF8Case cases[] = {
      {"StrayContinuation", "ab\x80", "not UTF-8 at byte 2"},
      {"Truncated", "\xe2\x82", "not UTF-8 at byte 0"},
      {"OverlongSlash", "\xc0\xaf", "not UTF-8 at byte 0"},
      {"OverlongThreeBytes", "\xe0\x80\xaf", "not UTF-8 at byte 0"},
      {"Surrogate", "x\xed\xa0\x80", "not UTF-8 at byte 1"},
      {"BeyondUnicode", "\xf4\x90\x80\x80", "not UTF-8 at byte 0"},
      {"BadLead", "\xff", "not UTF-8 at byte 0"},
      {"ContinuationMissing", "\xc3(", "not UTF-8 at byte 0"},
  };
  for (const BadUTF8Case& c : cases) {
    const auto result = toUTF16(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.failure) << c.name;
  }
}

// Both strings are built with an explicit length of 3, since a constructor taking only the literal
// would stop at the NUL and the test would compare just the a.
TEST(ToUTF16, KeepsEmbeddedNul) {
  EXPECT_EQ(toUTF16(std::string("a\0b", 3)).value(), std::wstring(L"a\0b", 3));
}

}  // namespace
}  // namespace cindra::text
