// Request-target decoding, route matching and the trailing-slash redirect.
#include "service/http/request_target.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "common/path.hpp"
#include "service/http/request_target.hpp"

namespace cindra::service {
namespace {

// matchRoute reports a position in this array, so the route numbers in MatchCase depend on the
// order: 0 for "/", 1 for "/devices", 2 for "/set/:dev" and 3 for "/ws". A new route belongs at
// the end, or those numbers must move with it.
const std::array<std::string, 4> routes{"/", "/devices", "/set/:dev", "/ws"};

struct TargetCase {
  const char* name;
  const char* target;
  const char* path;  // nullptr: the target is refused
  const char* query;
};

class ParseTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, DecodesOnce) {
  const auto& c = GetParam();
  // The path comes back decoded, while the query comes back raw: "/devices?x=1&y=%20" gives the
  // query "x=1&y=%20" with its escape intact. Decoding the query is left to queryValue.
  auto parsed = parseRequestTarget(c.target);
  // A refused target has no parts to compare, so the row's query column is never read here.
  if (c.path == nullptr) {
    EXPECT_FALSE(parsed.has_value());
    return;
  }
  // ASSERT leaves the test on failure, which keeps the lines below from reading a value that is
  // absent.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->Path, c.path);
  EXPECT_EQ(parsed->RawQuery, c.query);
}

// "%2541" is the row that catches double decoding: one pass turns "%25" into "%" and leaves "%41",
// where a second pass would give "A". A "+" stays a plus in a path, unlike in a query value. The
// absolute form loses its scheme and host before the path is taken.
INSTANTIATE_TEST_SUITE_P(
    Targets, ParseTarget,
    testing::Values(TargetCase{"Plain", "/devices", "/devices", ""},
                    TargetCase{"Query", "/devices?x=1&y=%20", "/devices", "x=1&y=%20"},
                    TargetCase{"Space", "/set/Ethernet%202", "/set/Ethernet 2", ""},
                    TargetCase{"EscapedSlash", "/set/a%2Fb", "/set/a/b", ""},
                    TargetCase{"DecodedOnce", "/set/%2541", "/set/%41", ""},
                    TargetCase{"Letter", "/set/%41", "/set/A", ""},
                    TargetCase{"PlusStays", "/set/a+b", "/set/a+b", ""},
                    TargetCase{"AbsoluteForm", "http://host:6969/ws?a", "/ws", "a"},
                    TargetCase{"BadEscape", "/set/%zz", nullptr, ""},
                    TargetCase{"TruncatedEscape", "/set/%4", nullptr, ""},
                    TargetCase{"NotAPath", "devices", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
  const char* name;
  const char* path;
  int route;  // -1: no match
  const char* dev;
};

class MatchRoute : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchRoute, Table) {
  const auto& c = GetParam();
  auto match = matchRoute(routes, c.path);
  if (c.route < 0) {
    EXPECT_FALSE(match.has_value());
    return;
  }
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->Index, static_cast<std::size_t>(c.route));
  // Route 2 is the one pattern with a parameter, so the name and the captured text are checked for
  // it alone.
  if (c.route == 2) {
    ASSERT_EQ(match->Params.size(), 1u);
    EXPECT_EQ(match->Params[0].first, "dev");
    EXPECT_EQ(match->Params[0].second, c.dev);
  }
}

// These paths stand for already decoded text, which is why "Ethernet 2" holds a real space. It
// also means an escaped slash does not protect a device name: "/set/a%2Fb" decodes to "/set/a/b",
// which has two segments after "/set" and matches nothing. The parameter needs at least one
// character, so "/set/" fails too.
INSTANTIATE_TEST_SUITE_P(
    Paths, MatchRoute,
    testing::Values(MatchCase{"Root", "/", 0, ""}, MatchCase{"Devices", "/devices", 1, ""},
                    MatchCase{"CaseSensitive", "/Devices", -1, ""},
                    MatchCase{"TrailingSlash", "/devices/", -1, ""},
                    MatchCase{"Select", "/set/eth0", 2, "eth0"},
                    MatchCase{"SelectSpace", "/set/Ethernet 2", 2, "Ethernet 2"},
                    MatchCase{"SelectEmpty", "/set/", -1, ""},
                    MatchCase{"SelectBare", "/set", -1, ""},
                    MatchCase{"TwoSegments", "/set/a/b", -1, ""},
                    MatchCase{"RepeatedSlash", "//devices", -1, ""},
                    MatchCase{"Stream", "/ws", 3, ""}, MatchCase{"Empty", "", -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RedirectCase {
  const char* name;
  const char* target;
  const char* prefix;
  const char* location;  // nullptr: no redirect
};

class TrailingSlash : public testing::TestWithParam<RedirectCase> {};

TEST_P(TrailingSlash, Location) {
  const auto& c = GetParam();
  // The redirect starts from the decoded path and has to escape it again: "/set/a%20b/" is parsed
  // to "/set/a b/" and leaves as "/set/a%20b". Without that step a raw space would end up in the
  // location.
  auto target = parseRequestTarget(c.target);
  ASSERT_TRUE(target.has_value());
  auto redirect = trailingSlashRedirect(routes, *target, c.prefix);
  if (c.location == nullptr) {
    // The streamed Location is evaluated only when the expectation fails, and then a redirect does
    // exist to read it from.
    EXPECT_FALSE(redirect.has_value()) << redirect->Location;
    return;
  }
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->Location, c.location);
}

// A redirect needs a route at the other end: "/nothing/" without its slash still matches none, and
// neither "/set" nor "/set/" is a route. For the prefix, ".." is resolved before dots are dropped,
// so "/a/../b//c/" becomes "/b/c". A leading "//" shrinks to one slash, because a browser would
// read "//name" as another host.
INSTANTIATE_TEST_SUITE_P(
    Paths, TrailingSlash,
    testing::Values(RedirectCase{"DevicesSlash", "/devices/", "", "/devices"},
                    RedirectCase{"StreamSlash", "/ws/", "", "/ws"},
                    RedirectCase{"SelectSlash", "/set/a/", "", "/set/a"},
                    RedirectCase{"QueryKept", "/devices/?x=1", "", "/devices?x=1"},
                    RedirectCase{"SpaceEscaped", "/set/a%20b/", "", "/set/a%20b"},
                    RedirectCase{"SetBare", "/set", "", nullptr},
                    RedirectCase{"SetSlash", "/set/", "", nullptr},
                    RedirectCase{"Root", "/", "", nullptr},
                    RedirectCase{"Unknown", "/nothing/", "", nullptr},
                    RedirectCase{"WrongCase", "/Devices/", "", nullptr},
                    RedirectCase{"Prefix", "/devices/", "/api", "/api/devices"},
                    RedirectCase{"PrefixCleaned", "/devices/", "/a/../b//c/", "/b/c/devices"},
                    RedirectCase{"PrefixFiltered", "/ws/", "/x.y_z!@", "/xyz/ws"},
                    RedirectCase{"PrefixDot", "/ws/", ".", "/ws"},
                    RedirectCase{"PrefixCannotLeaveTheHost", "/ws/", "//evil.example",
                                 "/evilexample/ws"},
                    RedirectCase{"PrefixSlashOnly", "/ws/", "/", "/ws"},
                    RedirectCase{"RelativePrefixIsRooted", "/devices/", "proxy", "/proxy/devices"},
                    RedirectCase{"RootTwice", "//", "z", "/z/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapePath, KeepsPathPunctuation) {
  // "%" and "?" must be escaped here because the input is decoded text: left alone, "?" would
  // start a query and "%" would begin a new escape.
  EXPECT_EQ(escapePath("/set/a b!\"%?#"), "/set/a%20b%21%22%25%3F%23");
  EXPECT_EQ(escapePath("/a-b_c.d~e$&+,:;=@/"), "/a-b_c.d~e$&+,:;=@/");
  // Escaping works on bytes, so one two-byte UTF-8 character becomes two escapes, with upper-case
  // hex digits.
  EXPECT_EQ(escapePath("/\xc3\xa9"), "/%C3%A9");
}

// A query's value as a stream's `dev` reads it: the first pair of that
// name, escapes resolved (as encodeURIComponent writes them), "+" a space,
// a bad escape taken as sent.
TEST(QueryValue, Table) {
  struct Case {
    const char* query;
    // An empty string and nullopt differ: "dev=" and "dev" both have the name with an empty value,
    // while "devx=1" lacks the name altogether.
    std::optional<std::string> value;
  } cases[] = {
      {"dev=eth0", "eth0"},
      {"dev=a%23b%3Fc%25%5C%20%C3%A9", "a#b?c%\\ \xc3\xa9"},
      {"x=1&dev=wlan0&dev=eth0", "wlan0"},
      {"dev=Wi-Fi+2", "Wi-Fi 2"},
      {"dev=50%", "50%"},
      {"dev=%zz", "%zz"},
      {"dev=", ""},
      {"dev", ""},
      {"devx=1&xdev=2", std::nullopt},
      {"", std::nullopt},
      {"Dev=eth0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(queryValue(c.query, "dev"), c.value) << c.query;
}

}  // namespace
}  // namespace cindra::service
