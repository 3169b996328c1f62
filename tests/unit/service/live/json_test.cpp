/*
 * Compares the output of the JSON writers byte for byte, for integers, floats, strings and lists
 * of strings. The append functions write to the end of a buffer the caller owns, and each case
 * starts a fresh one, so nothing carries over between cases. Only the float writer reports a
 * result, because NaN and the infinities have no JSON form; strings always produce output, with
 * invalid bytes replaced. The list encoder returns a new string and escapes its elements by the
 * same rules.
 */
#include "service/live/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "service/live/metrics.hpp"
#include "service/live/metrics_json.hpp"

namespace {

using namespace std::string_view_literals;
namespace json = cindra::service::json;
using cindra::service::Metrics;

// Every case appends after a prefix, so a function that overwrote or
// trimmed the buffer would fail too.
constexpr std::string_view prefix = "[";

TEST(JsonNumbers, IntegersInFull) {
  struct Case {
    std::int64_t value;
    std::string_view expected;
  };
  // The limits show that no value passes through a double, which is exact only up to 2^53: the
  // largest signed value would then end in 808 instead of 807.
  const Case signedCases[] = {
      {0, "0"},
      {-1, "-1"},
      {1717171717, "1717171717"},
      {-71, "-71"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : signedCases) {
    std::string out(prefix);
    json::appendInt(out, c.value);
    EXPECT_EQ(out.substr(prefix.size()), c.expected);
  }

  struct UnsignedCase {
    std::uint64_t value;
    std::string_view expected;
  };
  const UnsignedCase unsignedCases[] = {
      {0, "0"},
      {4294967296, "4294967296"},  // one past 32 bits
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : unsignedCases) {
    std::string out(prefix);
    json::appendUint(out, c.value);
    EXPECT_EQ(out.substr(prefix.size()), c.expected);
  }
}

TEST(JsonNumbers, FloatsShortestInPlainOrExponentForm) {
  struct Case {
    const char* name;
    double value;
    std::string_view expected;
  };
  // Digits are the fewest that read back as the same double. Zero and magnitudes from 1e-6 up to
  // but not including 1e21 are written plainly, the rest with an exponent that has no padding
  // zero: "1.5e-7", not "1.5e-07". In the plain form, zeros fill the places after the shortest
  // digits, so 2^64 reads 18446744073709552000.
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"half", 0.5, "0.5"},
      {"hundred", 100.0, "100"},
      {"twelve and a half", 12.5, "12.5"},
      {"negative", -12.5, "-12.5"},
      {"repeating digits", 77.77777777777779, "77.77777777777779"},
      {"sum that is not three tenths", 0.1 + 0.2, "0.30000000000000004"},
      {"wrapped rate", 18446744073709551615.0, "18446744073709552000"},
      {"1e20 in plain", 1e20, "100000000000000000000"},
      {"largest below 1e21", 9.999999999999999e20, "999999999999999900000"},
      {"1e21 in exponent form", 1e21, "1e+21"},
      {"2e21", 2e21, "2e+21"},
      {"negative large", -2.5e22, "-2.5e+22"},
      {"three-digit exponent", 1e100, "1e+100"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"1e-6 in plain", 1e-6, "0.000001"},
      {"many digits near 1e-6", 1.2345678901234567e-6, "0.0000012345678901234567"},
      {"just below 1e-6", 9.99999e-7, "9.99999e-7"},
      {"small with a fraction", 0.00000015, "1.5e-7"},
      {"negative small", -0.00000015, "-1.5e-7"},
      {"smallest subnormal", 5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(prefix);
    // The result is checked before the text, since a failed call appends nothing and the
    // comparison would only show an empty string.
    ASSERT_TRUE(json::appendFloat(out, c.value).has_value());
    EXPECT_EQ(out.substr(prefix.size()), c.expected);
  }
}

TEST(JsonNumbers, NonFiniteFloatsFailAndAppendNothing) {
  struct Case {
    double value;
    std::string_view message;
  };
  // A NaN with its sign bit set gets the same message as a plain one, while the two infinities are
  // told apart by sign.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out(prefix);
    const auto result = json::appendFloat(out, c.value);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    // A failed call leaves the buffer as it was, so no part of a number is left behind for the
    // caller to remove.
    EXPECT_EQ(out, prefix);
  }
}

TEST(JsonStrings, EscapesAndInvalidUTF8) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;  // without the surrounding quotation marks
  };
  const Case cases[] = {
      {"empty", ""sv, ""sv},
      {"plain ASCII with DEL", "wlan0 eth-1_x\x7f"sv, "wlan0 eth-1_x\x7f"sv},
      {"quotation mark and backslash", R"(a"b\c)"sv, R"(a\"b\\c)"sv},
      {"short control escapes", "\b\f\n\r\t"sv, R"(\b\f\n\r\t)"sv},
      {"other control bytes", "\x00\x01\x0b\x1f"sv, R"(\u0000\u0001\u000b\u001f)"sv},
      {"HTML characters", "<a href=x>&amp;"sv, R"(\u003ca href=x\u003e\u0026amp;)"sv},
      {"line and paragraph separators", "a\u2028b\u2029c"sv, R"(a\u2028b\u2029c)"sv},
      {"neighbours of the separators", "\u2027\u202a"sv, "\u2027\u202a"sv},
      {"valid multi-byte copied", "é€😀"sv, "é€😀"sv},
      {"edges of the valid ranges", "\u0080\u07ff\u0800\ud7ff\ue000\U00010000\U0010ffff"sv,
       "\u0080\u07ff\u0800\ud7ff\ue000\U00010000\U0010ffff"sv},
      {"a real replacement character", "\ufffd"sv, "\ufffd"sv},
      {"lone continuation byte",
       "a\x80"
       "b"sv,
       R"(a\ufffdb)"sv},
      {"truncated sequence at the end", "ok\xe2\x82"sv, R"(ok\ufffd\ufffd)"sv},
      {"truncated four-byte sequence", "\xf0\x9f\x98"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"lead byte before ASCII", "\xc3("sv, R"(\ufffd()"sv},
      {"Latin-1 text", "caf\xe9!"sv, R"(caf\ufffd!)"sv},
      {"overlong two-byte slash", "\xc0\xaf"sv, R"(\ufffd\ufffd)"sv},
      {"overlong three-byte", "\xe0\x80\xaf"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      {"surrogate", "\xed\xa0\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"above U+10FFFF", "\xf4\x90\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      {"bytes that never start a sequence", "\xf5\xff"sv, R"(\ufffd\ufffd)"sv},
      {"invalid byte then an escape", "\xfe<"sv, R"(\ufffd\u003c)"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(prefix);
    json::appendString(out, c.input);
    EXPECT_EQ(out.substr(prefix.size()), "\"" + std::string(c.expected) + "\"");
  }
}

TEST(JsonStrings, StringList) {
  // An empty list is "[]", not null, so a reader can count on an array.
  EXPECT_EQ(json::encodeStringList({}), "[]");
  // Elements are joined by a bare comma, and an invalid byte in one of them is replaced without
  // failing the whole list.
  EXPECT_EQ(json::encodeStringList({"eth0", "Wi-Fi 2", "a<b>", "\xff"}),
            R"(["eth0","Wi-Fi 2","a\u003cb\u003e","\ufffd"])");
}

}  // namespace
