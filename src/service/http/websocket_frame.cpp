/*
 * Cuts one text message into finished frames, header and payload in one string each. The payload's
 * size alone picks the split; the first frame carries the text opcode, later ones the continuation
 * opcode, and only the last has the final bit.
 */
#include "service/http/websocket_frame.hpp"

#include <cstdint>

namespace cindra::service {

namespace {

constexpr std::size_t writeBuffer = 4096;
constexpr std::size_t headerRoom = 14;
constexpr std::size_t frameRoom = writeBuffer - headerRoom;  // 4082

std::string frameHeader(bool final, unsigned opcode, std::size_t length) {
  std::string header;
  header.push_back(static_cast<char>((final ? 0x80 : 0x00) | opcode));
  // The shortest length form is used: 126 announces two length bytes, 127 eight, both big-endian.
  // A payload of 4082 gives 126, 0x0F, 0xF2.
  if (length <= 125) {
    header.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>(length >> 8));
    header.push_back(static_cast<char>(length & 0xFF));
  } else {
    header.push_back(static_cast<char>(127));
    auto wide = static_cast<std::uint64_t>(length);
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((wide >> shift) & 0xFF));
  }
  return header;
}

std::string frame(bool final, unsigned opcode, std::string_view payload) {
  std::string out = frameHeader(final, opcode, payload.size());
  out.append(payload);
  return out;
}

}  // namespace

std::vector<std::string> frameTextMessage(std::string_view payload) {
  constexpr unsigned text = 0x1, continuation = 0x0;
  std::vector<std::string> frames;
  if (payload.size() <= frameRoom) {
    frames.push_back(frame(true, text, payload));
  } else if (payload.size() <= 2 * writeBuffer) {
    unsigned opcode = text;
    // 5000 bytes give frames of 4082 and 918. Strictly greater, so 8164 bytes end in a full final
    // frame, not an empty one.
    while (payload.size() > frameRoom) {
      frames.push_back(frame(false, opcode, payload.substr(0, frameRoom)));
      payload.remove_prefix(frameRoom);
      opcode = continuation;
    }
    frames.push_back(frame(true, continuation, payload));
  } else {
    frames.push_back(frame(false, text, payload));
    frames.push_back(frame(true, continuation, {}));
  }
  return frames;
}

}  // namespace cindra::service
