/*
 * Builds the frames the server sends and scans a client's bytes for a close frame. Outgoing frames
 * share one helper that puts an unmasked header before the payload. Incoming bytes go through
 * take, which can stop anywhere in a header or payload and resumes from the member counters; begin
 * decodes each completed header and sets up the payload skip. The first result other than Nothing
 * sticks, and closeCode yields a value only after Close.
 */
#include "service/http/websocket_frame.hpp"

#include <algorithm>
#include <cstdint>

namespace cindra::service {

namespace {

constexpr std::size_t writeBuffer = 4096;
// The longest possible header: 2 bytes, 8 of extended length and 4 of mask. All of it is set
// aside, although the frames built here carry no mask.
constexpr std::size_t headerRoom = 14;
constexpr std::size_t frameRoom = writeBuffer - headerRoom;  // 4082

std::string frameHeader(bool final, unsigned opcode, std::size_t length) {
  std::string header;
  header.push_back(static_cast<char>((final ? 0x80 : 0x00) | opcode));
  // The length takes the shortest form that fits, high byte first: 300 becomes 126, 0x01, 0x2C.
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
    // The strict comparison leaves 1 to 4082 bytes for the final frame: 5000 bytes go out as 4082
    // and 918.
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

bool validCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

std::string closeFrame(std::optional<std::uint16_t> code) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
  }
  return frame(true, closeOpcode, payload);
}

// Runs only once header_ holds all need_ bytes, so the reads below stay within what has arrived.
ClientFrameScan::Found ClientFrameScan::begin() {
  opcode_ = header_[0] & 0x0F;
  std::uint64_t length = header_[1] & 0x7F;
  std::size_t at = 2;
  if (length == 126 || length == 127) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | header_[at++];
  }
  for (std::uint8_t& byte : mask_) byte = header_[at++];
  // Readies the header counters for the next frame; take does not touch them while it skips this
  // one's payload.
  have_ = 0;
  need_ = 2;
  const bool control = opcode_ >= 0x8, final = (header_[0] & 0x80) != 0;
  if ((header_[0] & 0x70) != 0 || (control && (!final || length > 125))) return Found::Unreadable;
  payload_ = length;
  seen_ = 0;
  inPayload_ = length > 0;
  // A close frame without payload must be reported here, since take's payload branch never runs
  // for it.
  return !inPayload_ && opcode_ == closeOpcode ? Found::Close : Found::Nothing;
}

ClientFrameScan::Found ClientFrameScan::take(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && found_ == Found::Nothing) {
    if (!inPayload_) {
      const auto byte = static_cast<std::uint8_t>(bytes[i++]);
      header_[have_++] = byte;
      if (have_ == 2) {
        // A client's frames are masked (RFC 6455 5.1).
        if ((byte & 0x80) == 0) {
          found_ = Found::Unreadable;
          break;
        }
        const unsigned length = byte & 0x7F;
        // The mask's 4 bytes are always counted: a length field of 126 needs 8 header bytes, 127
        // needs 14, which fills header_.
        need_ = static_cast<std::uint8_t>(2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4);
      }
      if (have_ == need_) found_ = begin();
      continue;
    }
    // Payload: skipped, but for a close frame's first two bytes.
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(payload_ - seen_, bytes.size() - i));
    if (opcode_ == closeOpcode) {
      // k counts from the start of the payload, not of this piece, so a code split between two
      // calls is still unmasked with the right mask bytes.
      for (std::uint64_t k = seen_; k < 2 && k < seen_ + take; ++k)
        code_[k] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(bytes[i + (k - seen_)]) ^
                                             mask_[k % 4]);
    }
    seen_ += take;
    i += take;
    if (seen_ == payload_) {
      inPayload_ = false;
      if (opcode_ == closeOpcode) found_ = Found::Close;
    }
  }
  return found_;
}

std::optional<std::uint16_t> ClientFrameScan::closeCode() const {
  // A payload of 0 or 1 bytes holds no whole code.
  if (found_ != Found::Close || payload_ < 2) return std::nullopt;
  const auto code = static_cast<std::uint16_t>(code_[0] << 8 | code_[1]);
  if (!validCloseCode(code)) return std::nullopt;
  return code;
}

}  // namespace cindra::service
