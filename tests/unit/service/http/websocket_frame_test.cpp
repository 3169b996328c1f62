// The WebSocket framing of a text message.
#include "service/http/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cindra::service {
namespace {

TEST(FrameTextMessage, CutsAsTheWriteBufferDoes) {
  auto frames = frameTextMessage("{}\n");
  ASSERT_EQ(frames.size(), 1u);
  // 0x81 marks a final text frame and 0x03 is the payload length, so the five bytes are two of
  // header and three of text.
  EXPECT_EQ(frames[0], std::string("\x81\x03{}\n", 5));

  std::string medium(300, 'm');
  frames = frameTextMessage(medium);
  ASSERT_EQ(frames.size(), 1u);
  // 300 does not fit the 7-bit form, so the length byte is the marker 0x7e and two big-endian
  // bytes follow: 0x012c.
  EXPECT_EQ(frames[0].substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));

  // 4,082 bytes is the most that one piece holds in this range, and it still goes out as a single
  // final frame.
  frames = frameTextMessage(std::string(4082, 'a'));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x81u);

  // 5,000 bytes split into 4,082 and 918. Both exceed 125, so both headers take four bytes.
  frames = frameTextMessage(std::string(5000, 'b'));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(frames[0][0]), 0x01u);  // text, not final
  EXPECT_EQ(frames[0].size(), 4 + 4082u);
  EXPECT_EQ(static_cast<unsigned char>(frames[1][0]), 0x80u);  // final continuation
  EXPECT_EQ(frames[1].size(), 4 + 918u);

  // 8,192 is 4,082 + 4,082 + 28. The last piece fits the 7-bit form, so its header is two bytes.
  frames = frameTextMessage(std::string(8192, 'c'));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].size(), 2 + 28u);

  frames = frameTextMessage(std::string(70000, 'd'));
  ASSERT_EQ(frames.size(), 2u);
  // 70,000 is 0x11170, written as eight big-endian bytes after the marker 0x7f. The explicit size
  // of 10 matters, since the literal would otherwise end at its first zero byte.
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
  bool final;
};

class FrameLength : public testing::TestWithParam<LengthCase> {};

TEST_P(FrameLength, HeaderCarriesTheLengthInItsForm) {
  const auto& c = GetParam();
  std::string payload(c.payload, 'p');
  // Every 97th byte gets a letter that depends on its position, so a payload copied with a shift
  // or a gap would most likely compare unequal.
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  const auto frames = frameTextMessage(payload);
  ASSERT_EQ(frames.size(), c.final ? 1u : 2u);
  EXPECT_EQ(frames[0].substr(0, c.header.size()), c.header);
  EXPECT_EQ(frames[0].substr(c.header.size()), payload);
  if (!c.final) {
    EXPECT_EQ(frames[1], std::string("\x80\x00", 2));
  }
}

// 127 is also the 64-bit marker, so as a length it has to be written in the 16-bit form, after
// 0x7e. The last two rows cross from 0xffff to 0x10000, where the header grows from four bytes to
// ten.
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
