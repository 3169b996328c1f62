// The WebSocket framing of a text message.
#include "service/http/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cindra::service {
namespace {

// Checks both directions of the WebSocket framing: the bytes that frameTextMessage and closeFrame
// produce for a client, and what ClientFrameScan makes of the bytes a client sends. Outgoing
// messages are compared with literal headers at sizes where the cut or the length form changes.
// Incoming bytes come from clientFrame, which masks them, but for one literal unmasked frame, and
// go to the scan both whole and byte by byte. Literals holding a zero byte need the explicit
// length given to std::string, or the text would end there.
TEST(FrameTextMessage, CutsAsTheWriteBufferDoes) {
  auto frames = frameTextMessage("{}\n");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::string("\x81\x03{}\n", 5));

  // 300 is 0x012c: the second byte, 126, announces a 16-bit length, and 0x01 0x2c follow, high
  // byte first.
  std::string medium(300, 'm');
  frames = frameTextMessage(medium);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));

  frames = frameTextMessage(std::string(4082, 'a'));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x81u);

  // The cut falls at 4082, which leaves 5000 - 4082 = 918 bytes; both lengths exceed 125, so each
  // header takes 4 bytes.
  frames = frameTextMessage(std::string(5000, 'b'));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x01u);  // text, not final
  EXPECT_EQ(frames[0].size(), 4 + 4082u);
  EXPECT_EQ(static_cast<unsigned char>(frames[1][0]), 0x80u);  // final continuation
  EXPECT_EQ(frames[1].size(), 4 + 918u);

  // 8192 bytes are still cut: 2 * 4082 = 8164 leaves 28, short enough for a 2-byte header.
  frames = frameTextMessage(std::string(8192, 'c'));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].size(), 2 + 28u);

  // 70000 is 0x11170, written as eight length bytes after the first two, high byte first.
  frames = frameTextMessage(std::string(70000, 'd'));
  ASSERT_EQ(frames.size(), 2u);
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
  // True when one frame holds the whole message; otherwise an empty continuation has to end it.
  bool final;
};

class FrameLength : public testing::TestWithParam<LengthCase> {};

TEST_P(FrameLength, HeaderCarriesTheLengthInItsForm) {
  const auto& c = GetParam();
  std::string payload(c.payload, 'p');
  // Every 97th byte becomes a letter picked by its index (0 gives 'a', 97 gives 't'), so the
  // comparison can notice bytes out of place that a run of one letter would hide.
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  const auto frames = frameTextMessage(payload);
  // A wrong count ends the test here, before the frames are indexed.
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

// A client's frame, masked as a client sends it.
std::string clientFrame(unsigned first, std::string_view payload) {
  const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  std::string frame(1, static_cast<char>(first));
  // The top bit of the second byte marks the frame as masked; the low seven bits hold the length,
  // or 126 when two length bytes follow.
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    // Two bytes hold at most 65,535, so a longer payload must not be passed in: its upper length
    // bits would be lost.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  frame.append(mask, 4);
  // The mask repeats every four bytes: the payload 0x03 0xe8 goes out as 0x34 0x12, and the same
  // XOR restores it.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

struct CloseCase {
  const char* name;
  std::string bytes;  // what the client sends
  ClientFrameScan::Found found;
  // Empty both when no close frame is found and when one arrives without a usable code.
  std::optional<std::uint16_t> code;
};

class CloseScan : public testing::TestWithParam<CloseCase> {};

// Whole, and a byte at a time: the same answer.
TEST_P(CloseScan, FindsTheCloseFrameAndItsCode) {
  const auto& c = GetParam();
  ClientFrameScan whole;
  EXPECT_EQ(whole.take(c.bytes), c.found);
  EXPECT_EQ(whole.closeCode(), c.code);
  ClientFrameScan pieces;
  ClientFrameScan::Found found = ClientFrameScan::Found::Nothing;
  // Only the answer to the last byte is kept, so an Unreadable stream must still be reported as
  // such there. The view points at the loop variable, so the scan has to carry its state over
  // without holding on to it.
  for (char byte : c.bytes) found = pieces.take(std::string_view(&byte, 1));
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(pieces.closeCode(), c.code);
}

// The payload starts with the code, high byte first: 0x03e8 is 1000, 0x0fa0 is 4000. Among the
// unreadable ones, 0xc8 is 0x88 with a reserved bit set, 0x08 lacks the final bit, and 126 bytes
// exceed the 125 a control frame may carry.
INSTANTIATE_TEST_SUITE_P(
    Frames, CloseScan,
    testing::Values(
        CloseCase{"Normal", clientFrame(0x88, "\x03\xe8"), ClientFrameScan::Found::Close, 1000},
        CloseCase{"WithReason", clientFrame(0x88, "\x0f\xa0going"), ClientFrameScan::Found::Close,
                  4000},
        CloseCase{"NoCode", clientFrame(0x88, ""), ClientFrameScan::Found::Close, std::nullopt},
        CloseCase{"OneByte", clientFrame(0x88, "\x03"), ClientFrameScan::Found::Close,
                  std::nullopt},
        // 1005 and 1006 never go on the wire, 1004 and 2999 are no code.
        CloseCase{"Reserved1005", clientFrame(0x88, "\x03\xed"), ClientFrameScan::Found::Close,
                  std::nullopt},
        CloseCase{"Reserved1004", clientFrame(0x88, "\x03\xec"), ClientFrameScan::Found::Close,
                  std::nullopt},
        CloseCase{"Unassigned2999", clientFrame(0x88, "\x0b\xb7"), ClientFrameScan::Found::Close,
                  std::nullopt},
        // Other frames, long ones too, are skipped on the way.
        CloseCase{"AfterPingAndText",
                  clientFrame(0x89, "ping") + clientFrame(0x81, std::string(300, 't')) +
                      clientFrame(0x88, "\x03\xe9"),
                  ClientFrameScan::Found::Close, 1001},
        CloseCase{"TextOnly", clientFrame(0x81, "hello"), ClientFrameScan::Found::Nothing,
                  std::nullopt},
        CloseCase{"Unmasked", std::string("\x88\x02\x03\xe8", 4),
                  ClientFrameScan::Found::Unreadable, std::nullopt},
        CloseCase{"ReservedBits", clientFrame(0xc8, "\x03\xe8"), ClientFrameScan::Found::Unreadable,
                  std::nullopt},
        CloseCase{"ControlInPieces", clientFrame(0x08, "\x03\xe8"),
                  ClientFrameScan::Found::Unreadable, std::nullopt},
        CloseCase{"LongControl", clientFrame(0x88, std::string(126, 'x')),
                  ClientFrameScan::Found::Unreadable, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A server's frame is unmasked, so the second byte is the bare length. 4999 is 0x1387; without a
// code the payload is empty.
TEST(CloseFrame, EchoesTheCodeOrCarriesNone) {
  EXPECT_EQ(closeFrame(1000), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(closeFrame(4999), std::string("\x88\x02\x13\x87", 4));
  EXPECT_EQ(closeFrame(std::nullopt), std::string("\x88\x00", 2));
}

}  // namespace
}  // namespace cindra::service
