// The access log's client address from X-Forwarded-For (first input line)
// and X-Real-IP (the rest), as a loopback proxy and as a remote peer would
// send them: a remote peer is always itself; through a local proxy the
// address is the peer or one of the sent entries, and always an address.
#include <boost/asio/ip/address.hpp>
#include <string>

#include "fuzz_support.hpp"
#include "service/http/access_log.hpp"
#include "service/http/address_text.hpp"

namespace {

using cindra::fuzz::require;
namespace asio = boost::asio;

// Field values as the HTTP parser hands them over: no control bytes but the
// tab, no white space at either end.
bool likeFieldValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                           value.back() != '\t');
}

bool isAddress(const std::string& text) {
  boost::system::error_code error;
  (void)asio::ip::make_address(text, error);
  return !error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [forwardedFor, realIP, hasRealIP] =
      cindra::fuzz::splitAt(cindra::fuzz::asText(data, size), '\n');
  (void)hasRealIP;
  if (!likeFieldValue(forwardedFor) || !likeFieldValue(realIP)) return 0;

  static const asio::ip::address peers[] = {
      asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1"),
      asio::ip::make_address("::ffff:127.0.0.1"), asio::ip::make_address("192.0.2.7"),
      asio::ip::make_address("2001:db8::7")};
  const std::string detail = std::string(forwardedFor) + " | " + std::string(realIP);
  for (const auto& peer : peers) {
    const std::string client = cindra::service::clientAddress(peer, forwardedFor, realIP);
    const std::string itself = cindra::service::plainAddress(peer).to_string();
    if (!peer.is_loopback() && !cindra::service::plainAddress(peer).is_loopback()) {
      require(client == itself, "a remote peer is shown as itself", detail);
      continue;
    }
    require(isAddress(client) && client.find('%') == std::string::npos,
            "the client is an address without a zone", client);
    require(client == itself || forwardedFor.find(client) != std::string_view::npos ||
                realIP.find(client) != std::string_view::npos,
            "the client is the peer or a sent entry", detail + " -> " + client);
    require(client.find(',') == std::string::npos && client.find(' ') == std::string::npos,
            "one entry, trimmed", client);
  }
  return 0;
}
