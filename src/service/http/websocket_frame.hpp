#pragma once
// WebSocket frames as bytes (RFC 6455, server to client: never masked). The
// sampler frames each sample once and every stream sends the same bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

// The opcode of a close frame, in the low four bits of a frame's first byte.
inline constexpr unsigned closeOpcode = 0x8;

// The frames of one text message with `payload`, as the 4096-byte write
// buffer of the connection cuts them: up to 4082 bytes one final frame; up to
// 8192 frames of 4082 bytes and a final continuation; beyond that one
// non-final frame and an empty final continuation.
std::vector<std::string> frameTextMessage(std::string_view payload);

// Whether a client may send `code` in a close frame (RFC 6455 7.4): 1000 to
// 1003, 1007 to 1011, 3000 to 4999. 1005, 1006 and 1015 never go on the wire.
bool validCloseCode(std::uint16_t code);

// The server's close frame: the code, when there is one, and no reason.
std::string closeFrame(std::optional<std::uint16_t> code);

// Finds the close frame in what a client sends, a piece at a time, keeping
// only what the answer needs (the frame's first two payload bytes): every
// other frame is skipped as it comes, whatever its length.
class ClientFrameScan {
 public:
  enum class Found : std::uint8_t { Nothing, Close, Unreadable };

  // Takes the next bytes. Close once a whole close frame has come (the
  // bytes after it are not looked at); Unreadable for what is no client
  // frame (unmasked, reserved bits, a control frame cut in pieces or longer
  // than 125 bytes), after which nothing more is looked at either.
  Found take(std::string_view bytes);
  // The close frame's code, when it sent a valid one.
  std::optional<std::uint16_t> closeCode() const;

 private:
  Found begin();

  std::uint8_t header_[14] = {};
  std::uint8_t have_ = 0;  // header bytes so far
  std::uint8_t need_ = 2;  // header bytes this frame has
  std::uint8_t mask_[4] = {};
  std::uint8_t code_[2] = {};
  std::uint8_t opcode_ = 0;
  bool inPayload_ = false;
  Found found_ = Found::Nothing;
  std::uint64_t payload_ = 0;  // payload bytes of the frame in hand
  std::uint64_t seen_ = 0;     // of them so far
};

}  // namespace cindra::service
