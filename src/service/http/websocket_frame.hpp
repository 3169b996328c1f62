#pragma once
// WebSocket frames as bytes (RFC 6455, server to client: never masked). The
// sampler frames each sample once and every stream sends the same bytes.

#include <cstddef>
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

}  // namespace cindra::service
