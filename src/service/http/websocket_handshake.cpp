/*
 * Decides whether a request may become a WebSocket and computes the answer to its key.
 * checkHandshake runs its checks in a fixed order and returns at the first that fails, so a
 * request with several faults reports only the earliest. The header checks compare listed tokens,
 * the origin check compares host text, and the key is checked by its form alone. acceptValue does
 * no checking itself, so it belongs after a passed checkHandshake.
 */
#include "service/http/websocket_handshake.hpp"

#include <algorithm>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "common/text.hpp"
#include "service/http/field_text.hpp"

namespace cindra::service {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Keep-Alive, Upgrade" → tokens; a malformed element (empty, or not a
// token) ends the line's scan.
bool lineListsToken(std::string_view line, std::string_view token) {
  FieldList elements(line);
  for (std::string_view element; elements.next(element);) {
    // A match before the malformed element still counts: "upgrade, @" lists upgrade, "@, upgrade"
    // does not.
    if (element.empty() || !std::all_of(element.begin(), element.end(), isTokenChar)) return false;
    if (text::equalsIgnoreCaseASCII(element, token)) return true;
  }
  return false;
}

// The host part of an Origin value, as written ("127.0.0.1:6969"); none when
// the value has no authority.
std::string_view originHost(std::string_view origin) {
  std::string_view rest;
  if (auto uri = splitSchemeAuthority(origin); uri && !uri->Scheme.empty()) {
    rest = uri->Authority;
  } else if (origin.starts_with("//")) {
    rest = leadingAuthority(origin.substr(2));
  } else {
    return {};
  }
  // Drops user information up to the last '@'; the port stays, so it takes part in the comparison
  // with Host.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// Standard Base64 with padding of exactly 16 bytes: 22 symbols and "==".
bool isSixteenByteKey(std::string_view key) {
  // The size test comes first because substr(22) throws on a shorter key.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
    if (!symbol) return false;
  }
  return true;
}

}  // namespace

bool headerListsToken(const Request& request, std::string_view header, std::string_view token) {
  for (const auto& field : request) {
    // A header may be repeated, so a line without the token, or a malformed one, only moves the
    // search to the next line.
    if (!text::equalsIgnoreCaseASCII(field.name_string(), header)) continue;
    if (lineListsToken(field.value(), token)) return true;
  }
  return false;
}

std::optional<HandshakeRefusal> checkHandshake(const Request& request) {
  if (!headerListsToken(request, "Connection", "upgrade"))
    return HandshakeRefusal{400,
                            "websocket: the client is not using the websocket protocol: 'upgrade' "
                            "token not found in 'Connection' header"};
  if (!headerListsToken(request, "Upgrade", "websocket"))
    return HandshakeRefusal{400,
                            "websocket: the client is not using the websocket protocol: "
                            "'websocket' token not found in 'Upgrade' header"};
  if (!headerListsToken(request, "Sec-WebSocket-Version", "13"))
    return HandshakeRefusal{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  // A request without Origin skips this check; one that has it must name the same host and port as
  // Host.
  if (auto origin = request.find("Origin"); origin != request.end()) {
    std::string_view host;
    if (auto field = request.find(http::field::host); field != request.end()) host = field->value();
    // Two empty texts compare equal, so without the second test an Origin with no authority would
    // pass when Host is missing or empty.
    if (!text::equalsIgnoreCaseASCII(originHost(origin->value()), host) || host.empty())
      return HandshakeRefusal{
          403, "websocket: request origin not allowed: the Origin header does not match Host"};
  }
  // A missing key stays empty and fails the length test below.
  std::string_view key;
  if (auto field = request.find("Sec-WebSocket-Key"); field != request.end()) key = field->value();
  if (!isSixteenByteKey(key))
    return HandshakeRefusal{400,
                            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must "
                            "be Base64 encoded value of 16-byte in length"};
  return std::nullopt;
}

std::string acceptValue(std::string_view key) {
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, key);
  // Copied out because the buffer is local to this call.
  return std::string(accept.data(), accept.size());
}

}  // namespace cindra::service
