// The WebSocket handshake checks on a GET /ws request whose header lines come
// from the input, one "Name: value" a line. A refusal is 400 or 403 with a
// reason; an accepted request really carries every token and a 16-byte key,
// and its accept value is 28 Base64 characters.
#include <boost/beast/http/field.hpp>
#include <string>

#include "fuzz_support.hpp"
#include "service/http/websocket_handshake.hpp"

namespace {

using cindra::fuzz::require;
namespace service = cindra::service;
namespace http = boost::beast::http;

bool isBase64(std::string_view text) {
  for (char c : text) {
    const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!symbol) return false;
  }
  return true;
}

void checkAccept(std::string_view key) {
  const std::string accept = service::acceptValue(key);
  require(accept.size() == 28 && accept.ends_with('=') && isBase64(accept),
          "an accept value is 20 bytes in Base64", accept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = cindra::fuzz::asText(data, size);
  service::Request request{http::verb::get, "/ws", 11};
  for (int lines = 0; !rest.empty() && lines < 64; ++lines) {
    const auto [line, after, more] = cindra::fuzz::splitAt(rest, '\n');
    rest = more ? after : std::string_view{};
    const auto [name, value, hasColon] = cindra::fuzz::splitAt(line, ':');
    // The HTTP parser gives no field without a name.
    if (name.empty()) continue;
    // The name is copied: Beast 1.81's iequals reads one byte past a name
    // that differs from an earlier one only in letter case. The parser's
    // names sit inside its buffer, where that byte exists; the end of the
    // fuzz input is not.
    request.insert(std::string(name), hasColon ? value : std::string_view{});
    // Any text hashes; std::string gives an empty value storage to point at.
    checkAccept(std::string(value));
  }

  const auto refusal = service::checkHandshake(request);
  if (refusal) {
    require(refusal->Status == 400 || refusal->Status == 403, "a refusal is 400 or 403",
            std::to_string(refusal->Status));
    require(refusal->Reason.starts_with("websocket: "), "a refusal gives the reason",
            refusal->Reason);
    if (refusal->Status == 403) {
      require(request.find("Origin") != request.end(), "only an Origin is forbidden",
              refusal->Reason);
    }
    if (!service::headerListsToken(request, "Connection", "upgrade")) {
      require(refusal->Reason.find("'Connection'") != std::string::npos,
              "the Connection check runs first", refusal->Reason);
    }
    return 0;
  }
  require(service::headerListsToken(request, "Connection", "upgrade"), "accepted: Connection");
  require(service::headerListsToken(request, "Upgrade", "websocket"), "accepted: Upgrade");
  require(service::headerListsToken(request, "Sec-WebSocket-Version", "13"), "accepted: version");
  if (request.find("Origin") != request.end()) {
    require(request.find(http::field::host) != request.end() &&
                !request.find(http::field::host)->value().empty(),
            "an accepted Origin has a Host to match");
  }
  const auto key = request.find("Sec-WebSocket-Key");
  require(key != request.end(), "accepted: a key");
  require(key->value().size() == 24 && key->value().ends_with("==") && isBase64(key->value()),
          "accepted: the key is 16 bytes in Base64", key->value());
  checkAccept(key->value());
  return 0;
}
