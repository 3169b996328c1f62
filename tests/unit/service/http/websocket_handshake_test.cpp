// The WebSocket handshake checks and the accept value.
#include "service/http/websocket_handshake.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

struct HandshakeCase {
  const char* name;
  // A list of pairs keeps the order of the lines and allows one name twice, which the
  // TokenOnAnotherLine row needs.
  std::vector<std::pair<const char*, const char*>> headers;
  int status;  // 0: accepted
  const char* reasonStart;
};

// This set passes the handshake unchanged, so a row built from it with one change is decided by
// that change alone.
const std::vector<std::pair<const char*, const char*>> good{
    {"Host", "127.0.0.1:6969"},
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Builds a variant of the accepted headers: a change takes the place of the header with the same
// name, names that are new go at the end, and the dropped header is left out. Names are compared
// with case, so a change has to spell them as the base list does.
std::vector<std::pair<const char*, const char*>> with(
    std::vector<std::pair<const char*, const char*>> changes, const char* drop = nullptr) {
  std::vector<std::pair<const char*, const char*>> headers;
  for (auto h : good) {
    // The drop is tested first and wins over a change of the same name; the second loop does not
    // bring it back, because the name counts as known. The string_view makes this a comparison of
    // text, not of pointers.
    if (drop != nullptr && std::string_view(h.first) == drop) continue;
    bool replaced = false;
    // Only the first change of a name is used. A second one is skipped here and is not appended
    // later either, so a case with a repeated header must write its whole list itself.
    for (auto c : changes)
      if (std::string_view(c.first) == h.first && !replaced) {
        headers.push_back(c);
        replaced = true;
      }
    if (!replaced) headers.push_back(h);
  }
  // Headers the base list lacks, such as Origin, are added here.
  for (auto c : changes) {
    bool known = false;
    for (auto h : good) known = known || std::string_view(c.first) == h.first;
    if (!known) headers.push_back(c);
  }
  return headers;
}

class Handshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, Decision) {
  const auto& c = GetParam();
  Request request{http::verb::get, "/ws", 11};
  // insert adds a line even when the name is already there, where set would replace it, so both
  // Connection lines of a case reach the check.
  for (auto [name, value] : c.headers) request.insert(name, value);
  auto refusal = checkHandshake(request);
  if (c.status == 0) {
    EXPECT_FALSE(refusal.has_value()) << refusal->Reason;
    return;
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Status, c.status);
  // Only the start of the reason is compared, so text after it may vary.
  EXPECT_TRUE(refusal->Reason.starts_with(c.reasonStart)) << refusal->Reason;
}

// A request lacking every upgrade header gets this reason, which shows that Connection is checked
// before Upgrade, the version and the key.
const char* connectionReason =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
const char* upgradeReason =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
const char* versionReason =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
const char* keyReason =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
    "value of 16-byte in length";

INSTANTIATE_TEST_SUITE_P(
    Requests, Handshake,
    testing::Values(
        HandshakeCase{"Good", good, 0, ""},
        HandshakeCase{"PlainGet", {{"Host", "127.0.0.1:6969"}}, 400, connectionReason},
        HandshakeCase{"TokenList", with({{"Connection", "keep-alive, Upgrade"}}), 0, ""},
        HandshakeCase{"TokenCase", with({{"Connection", "UPGRADE"}, {"Upgrade", "WebSocket"}}), 0,
                      ""},
        HandshakeCase{"SecondLine", with({{"Connection", "keep-alive"}, {"X-Order", "1"}}, nullptr),
                      400, connectionReason},
        HandshakeCase{"TokenOnAnotherLine",
                      {{"Host", "h"},
                       {"Connection", "keep-alive"},
                       {"Connection", "upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                      0,
                      ""},
        HandshakeCase{"MalformedElementEndsLine", with({{"Connection", "keep-alive;x, upgrade"}}),
                      400, connectionReason},
        HandshakeCase{"NotASubstring", with({{"Connection", "upgrades"}}), 400, connectionReason},
        HandshakeCase{"NoUpgrade", with({}, "Upgrade"), 400, upgradeReason},
        HandshakeCase{"Version8", with({{"Sec-WebSocket-Version", "8"}}), 400, versionReason},
        HandshakeCase{"VersionList", with({{"Sec-WebSocket-Version", "8, 13"}}), 0, ""},
        HandshakeCase{"SameOrigin", with({{"Origin", "http://127.0.0.1:6969"}}), 0, ""},
        HandshakeCase{"OriginCase", with({{"Host", "Board:6969"}, {"Origin", "http://board:6969"}}),
                      0, ""},
        HandshakeCase{"OtherOrigin", with({{"Origin", "http://localhost:6969"}}), 403,
                      "websocket: request origin not allowed"},
        HandshakeCase{"OriginPortDiffers", with({{"Origin", "http://127.0.0.1"}}), 403,
                      "websocket: request origin not allowed"},
        HandshakeCase{"NullOrigin", with({{"Origin", "null"}}), 403,
                      "websocket: request origin not allowed"},
        HandshakeCase{"OriginBeforeKey",
                      with({{"Origin", "http://evil.example"}, {"Sec-WebSocket-Key", "x"}}), 403,
                      "websocket: request origin not allowed"},
        HandshakeCase{"NoKey", with({}, "Sec-WebSocket-Key"), 400, keyReason},
        HandshakeCase{"FifteenBytes", with({{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}}), 400,
                      keyReason},
        HandshakeCase{"Unpadded", with({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}), 400,
                      keyReason},
        HandshakeCase{"UrlAlphabet", with({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j_Q=="}}), 400,
                      keyReason}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptValue, MatchesTheProtocolExample) {
  // The key is hashed as the text that was sent, not as its decoded bytes. The SHA-1 digest has 20
  // bytes, which Base64 turns into 28 characters.
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace cindra::service
