// The WebSocket handshake checks, the accept value and the framing.
#include "service/routes/stream.hpp"

#include <gtest/gtest.h>

#include "service/http/websocket_frame.hpp"

namespace cindra::service {
namespace {

// One row of the handshake table. An accepted row leaves reasonStart empty because the test
// returns before reading it. A refused row needs both the status and the opening words of the
// reason.
struct HandshakeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> headers;
  int status;  // 0: accepted
  const char* reasonStart;
};

// A complete, acceptable set of headers that with() varies, so a refused row built from it fails
// on account of its change alone. The key is 24 Base64 characters with two pads, which decode to
// 16 bytes.
const std::vector<std::pair<const char*, const char*>> good{
    {"Host", "127.0.0.1:6969"},
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Copies `good` with the entry named `drop` left out, same-named entries replaced in place and new
// names appended. Names are compared with case. Of two changes to one name only the first takes
// effect, so a row that needs a repeated header must write out its whole list. Changing a name and
// dropping it in the same call leaves it out.
std::vector<std::pair<const char*, const char*>> with(
    std::vector<std::pair<const char*, const char*>> changes, const char* drop = nullptr) {
  std::vector<std::pair<const char*, const char*>> headers;
  for (auto h : good) {
    if (drop != nullptr && std::string_view(h.first) == drop) continue;
    bool replaced = false;
    for (auto c : changes)
      if (std::string_view(c.first) == h.first && !replaced) {
        headers.push_back(c);
        replaced = true;
      }
    if (!replaced) headers.push_back(h);
  }
  // Appends only names that `good` lacks, such as Origin. A known name was already replaced or
  // dropped above, and adding it here would give the request a second line of it.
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
  // insert keeps repeated names as separate fields, where set would overwrite the earlier one.
  // TokenOnAnotherLine depends on both Connection lines reaching the check.
  for (auto [name, value] : c.headers) request.insert(name, value);
  auto refusal = checkHandshake(request);
  if (c.status == 0) {
    // The streamed text is evaluated only when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(refusal.has_value()) << refusal->Reason;
    return;
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Status, c.status);
  EXPECT_TRUE(refusal->Reason.starts_with(c.reasonStart)) << refusal->Reason;
}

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

// Rows with several faults fix the order of the checks. PlainGet lacks every upgrade header and
// must be refused for Connection, and OriginBeforeKey has a foreign origin and a bad key and must
// get 403, not 400. Among the key rows, 20 characters without padding decode to 15 bytes, one
// short, while Unpadded and UrlAlphabet show that only padded, standard-alphabet Base64 passes.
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
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Payloads up to 4,082 bytes make one frame, and up to 8,192 they are cut every 4,082 bytes: 5,000
// gives 4,082 + 918, and 8,192 gives 4,082 + 4,082 + 28. The count is asserted before each
// indexing, since a missing frame would be read out of bounds.
TEST(FrameTextMessage, CutsAsTheWriteBufferDoes) {
  auto frames = frameTextMessage("{}\n");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::string("\x81\x03{}\n", 5));

  std::string medium(300, 'm');
  frames = frameTextMessage(medium);
  ASSERT_EQ(frames.size(), 1u);
  // 0x81 is the final bit plus the text opcode, 0x7e announces a 16-bit length, and 0x012c is 300,
  // high byte first.
  EXPECT_EQ(frames[0].substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));

  frames = frameTextMessage(std::string(4082, 'a'));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x81u);

  frames = frameTextMessage(std::string(5000, 'b'));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x01u);  // text, not final
  EXPECT_EQ(frames[0].size(), 4 + 4082u);
  EXPECT_EQ(static_cast<unsigned char>(frames[1][0]), 0x80u);  // final continuation
  EXPECT_EQ(frames[1].size(), 4 + 918u);

  frames = frameTextMessage(std::string(8192, 'c'));
  ASSERT_EQ(frames.size(), 3u);
  // The last 28 bytes need only the two-byte header, while the 4,082-byte frames before them take
  // four.
  EXPECT_EQ(frames[2].size(), 2 + 28u);

  frames = frameTextMessage(std::string(70000, 'd'));
  ASSERT_EQ(frames.size(), 2u);
  // 70,000 is 0x11170, written as eight bytes after 0x7f. The explicit length of 10 matters, as a
  // string built from the bare literal would stop at its first zero byte.
  EXPECT_EQ(frames[0].substr(0, 10), std::string("\x01\x7f\0\0\0\0\0\x01\x11\x70", 10));
  EXPECT_EQ(frames[1], std::string("\x80\x00", 2));
}

// Each length form at its edges: 7-bit up to 125, 16-bit from 126 to
// 65,535, 64-bit from 65,536. Past 8,192 bytes the whole payload is one
// non-final frame, followed by an empty final continuation.
struct LengthCase {
  const char* name;
  std::size_t payload;
  std::string header;  // of the frame that carries the payload
  // True expects a single frame, false a non-final frame plus an empty one. Payloads from 4,083 to
  // 8,192 bytes fit neither form, because they are cut into pieces, so they can't be rows here.
  bool final;
};

class FrameLength : public testing::TestWithParam<LengthCase> {};

TEST_P(FrameLength, HeaderCarriesTheLengthInItsForm) {
  const auto& c = GetParam();
  std::string payload(c.payload, 'p');
  // Varies the fill at every 97th byte: 'a' at 0, 't' at 97, 'm' at 194. With a uniform payload,
  // the comparison below could not notice bytes that were moved or repeated.
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  const auto frames = frameTextMessage(payload);
  ASSERT_EQ(frames.size(), c.final ? 1u : 2u);
  EXPECT_EQ(frames[0].substr(0, c.header.size()), c.header);
  EXPECT_EQ(frames[0].substr(c.header.size()), payload);
  if (!c.final) {
    EXPECT_EQ(frames[1], std::string("\x80\x00", 2));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, FrameLength,
    testing::Values(LengthCase{"Longest7Bit", 125, std::string("\x81\x7d", 2), true},
                    LengthCase{"Shortest16Bit", 126, std::string("\x81\x7e\x00\x7e", 4), true},
                    LengthCase{"Next16Bit", 127, std::string("\x81\x7e\x00\x7f", 4), true},
                    LengthCase{"Longest16Bit", 65535, std::string("\x01\x7e\xff\xff", 4), false},
                    LengthCase{"Shortest64Bit", 65536,
                               std::string("\x01\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cindra::service
