// The frames of one text message: read back as a client reads them, they
// hold the payload exactly, in the shape the 4096-byte write buffer gives.
// The first three input bytes choose the payload's length (up to 128 KiB, so
// past the 16-bit length form), the rest is repeated to fill it, so every
// size class is reached.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "service/http/websocket_frame.hpp"
#include "service/routes/stream.hpp"

namespace {

using cindra::fuzz::require;

constexpr std::size_t frameRoom = 4096 - 14;

struct Frame {
  bool Final = false;
  unsigned Opcode = 0;
  std::string Payload;
};

// One frame as a client parses it: no reserved bits, no mask (the server
// never masks), the shortest length form, the whole string used.
Frame readFrame(std::string_view bytes) {
  require(bytes.size() >= 2, "a frame has a header", bytes);
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  require((b0 & 0x70) == 0, "no reserved bits", bytes);
  require((b1 & 0x80) == 0, "a server frame is not masked", bytes);
  std::size_t length = b1 & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    require(bytes.size() >= 4, "a 16-bit length is there", bytes);
    length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8 |
             static_cast<unsigned char>(bytes[3]);
    require(length > 125, "the shortest length form", bytes);
    header = 4;
  } else if (length == 127) {
    require(bytes.size() >= 10, "a 64-bit length is there", bytes);
    std::uint64_t wide = 0;
    for (int i = 2; i < 10; ++i) wide = wide << 8 | static_cast<unsigned char>(bytes[i]);
    require(wide > 0xFFFF && wide >> 63 == 0, "the shortest length form", bytes);
    length = static_cast<std::size_t>(wide);
    header = 10;
  }
  require(bytes.size() == header + length, "the length covers the frame exactly", bytes);
  return {(b0 & 0x80) != 0, b0 & 0x0Fu, std::string(bytes.substr(header))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t length =
      (static_cast<std::size_t>(data[0]) << 16 | static_cast<std::size_t>(data[1]) << 8 | data[2]) %
      (std::size_t{1} << 17);
  const std::string_view fill = size > 3 ? cindra::fuzz::asText(data + 3, size - 3) : "x";
  std::string payload;
  payload.reserve(length);
  while (payload.size() < length) payload.append(fill.substr(0, length - payload.size()));

  const auto frames = cindra::service::frameTextMessage(payload);
  require(!frames.empty(), "a message has a frame");
  std::string message;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame frame = readFrame(frames[i]);
    const bool last = i + 1 == frames.size();
    require(frame.Final == last, "only the last frame is final");
    require(frame.Opcode == (i == 0 ? 0x1u : 0x0u), "a text frame, then continuations");
    message += frame.Payload;
  }
  require(message == payload, "the frames hold the payload", std::to_string(length));

  // The cut: whole in one frame, in write-buffer pieces, or one large frame.
  const std::size_t count = frames.size();
  if (length <= frameRoom) {
    require(count == 1, "a short payload is one frame", std::to_string(length));
  } else if (length <= 2 * 4096) {
    require(count == (length + frameRoom - 1) / frameRoom, "buffer-sized pieces",
            std::to_string(length));
    for (const std::string& f : frames) require(f.size() <= 4096, "each piece fits the buffer");
  } else {
    require(count == 2 && readFrame(frames[1]).Payload.empty(),
            "a long payload is one frame and an empty final one", std::to_string(length));
  }
  return 0;
}
