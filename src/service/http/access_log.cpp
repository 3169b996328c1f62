/*
 * Times each request around the rest of its chain and writes its console text. accessLogStage
 * takes the start time, awaits the later stages, then gathers the outcome into an entry;
 * writeAccessLine adds the clock time and latency, and formatAccessLine lays it all out. For a
 * request handed over to a stream, that last step runs from a callback at the stream's end. The
 * only state kept between requests is the colour decision.
 */
#include "service/http/access_log.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "service/http/address_text.hpp"
#include "service/http/field_text.hpp"
#include "service/os/console.hpp"
#include "service/os/console_text.hpp"
#include "service/os/log.hpp"
#include "service/os/output_mode.hpp"
#include "service/os/terminal.hpp"

namespace cindra::service {

namespace {

bool validAddress(std::string_view text) {
  // With an error_code, make_address reports malformed text instead of throwing, so a bad header
  // is just a false.
  boost::system::error_code error;
  (void)asio::ip::make_address(std::string(text), error);
  // Zones ("fe80::1%eth0") are not addresses of a client.
  return !error && text.find('%') == std::string_view::npos;
}

// The leftmost entry when every comma-separated entry is an address.
std::string leftmostIfAllValid(std::string_view header) {
  if (header.empty()) return {};
  // Only spaces are cut around an entry; an empty entry is no address.
  FieldList entries(header, " ");
  std::string_view leftmost;
  entries.next(leftmost);
  // One bad entry anywhere voids the whole header, even when the leftmost is fine.
  if (!validAddress(leftmost)) return {};
  for (std::string_view entry; entries.next(entry);)
    if (!validAddress(entry)) return {};
  return std::string(leftmost);
}

std::string sgr(std::string_view parameters, bool colour) {
  if (!colour) return {};
  return "\x1b[" + std::string(parameters) + "m";
}

}  // namespace

std::string clientAddress(const asio::ip::address& peer, std::string_view forwardedFor,
                          std::string_view realIP) {
  // Unmapped before the test: is_loopback on an IPv6 address knows only ::1, so a mapped IPv4
  // loopback peer would lose its forwarding headers.
  asio::ip::address plain = plainAddress(peer);
  if (plain.is_loopback()) {
    if (auto client = leftmostIfAllValid(forwardedFor); !client.empty()) return client;
    if (auto client = leftmostIfAllValid(realIP); !client.empty()) return client;
  }
  return plain.to_string();
}

std::string statusColour(int status, bool colour) {
  if (status >= 200 && status < 300) return sgr("97;42", colour);
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400))
    return sgr("90;47", colour);
  if (status >= 400 && status < 500) return sgr("90;43", colour);
  // Takes 5xx and also whatever fits no range above, such as 0 or 600.
  return sgr("97;41", colour);
}

std::string methodColour(std::string_view method, bool colour) {
  if (method == "GET") return sgr("97;44", colour);
  if (method == "POST") return sgr("97;46", colour);
  if (method == "PUT") return sgr("90;43", colour);
  if (method == "DELETE") return sgr("97;41", colour);
  if (method == "PATCH") return sgr("97;42", colour);
  if (method == "HEAD") return sgr("97;45", colour);
  if (method == "OPTIONS") return sgr("90;47", colour);
  // The match is case-sensitive; other methods get a plain reset.
  return sgr("0", colour);
}

std::string resetColour(bool colour) {
  return sgr("0", colour);
}

std::string formatAccessLine(const AccessEntry& e, bool colour) {
  const std::string time = text::formatLocalTime(e.Time, " - ");
  char status[16];
  std::snprintf(status, sizeof status, "%3d", e.Status);
  auto padLeft = [](std::string s, std::size_t width) {
    // Widths count characters, so "µs" is one column.
    std::size_t columns = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted: "1.5µs" is six bytes but five columns,
    // so width 13 adds eight spaces.
    for (unsigned char c : s) columns += (c & 0xC0) != 0x80;
    if (columns < width) s.insert(0, width - columns, ' ');
    return s;
  };
  std::string method = e.Method;
  // Seven is the length of "OPTIONS", so "GET" gets four spaces; a longer method is kept whole and
  // shifts the line.
  if (method.size() < 7) method.append(7 - method.size(), ' ');

  std::string line(logTag);
  line += ' ';
  line += time;
  line += " |" + statusColour(e.Status, colour) + " " + status + " " + resetColour(colour) + "| ";
  line += padLeft(formatDuration(e.Latency), 13);
  line += " | " + padLeft(e.ClientAddress, 15) + " |";
  // The colour is looked up by the unpadded method, since "GET" with its spaces would match
  // nothing.
  line += methodColour(e.Method, colour) + " " + method + " " + resetColour(colour) + " ";
  line += quoteString(e.Path);
  line += '\n';
  for (std::size_t i = 0; i < e.Errors.size(); ++i) {
    char number[40];
    std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
    line += number + e.Errors[i] + "\n";
  }
  return line;
}

bool accessLogColour() {
  static const bool colour = [] {
    // An unset TERM gives null and leaves the decision to the terminal check.
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return isTerminal(1);
  }();
  return colour;
}

namespace {

// The line for a request that began at `start`, written now: the latency is
// the whole of it, a stream's included.
void writeAccessLine(AccessEntry entry, std::chrono::steady_clock::time_point start) {
  auto latency = std::chrono::steady_clock::now() - start;
  // Past a minute the fraction is cut, not rounded: 61.7 s becomes 61 s.
  if (latency > std::chrono::minutes(1))
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  // The time shown is the end of the request, not its start.
  entry.Time = text::localNow();
  entry.Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
  // Error lines go out in the same call as their request's line.
  writeConsole(1, formatAccessLine(entry, accessLogColour()));
}

}  // namespace

asio::awaitable<void> accessLogStage(Context& context) {
  auto start = std::chrono::steady_clock::now();
  co_await context.next();

  AccessEntry entry;
  entry.Status = context.status();
  // A missing header stays an empty view, which clientAddress passes over.
  std::string_view forwardedFor, realIP;
  if (auto f = context.request.find("X-Forwarded-For"); f != context.request.end())
    forwardedFor = f->value();
  if (auto f = context.request.find("X-Real-IP"); f != context.request.end()) realIP = f->value();
  entry.ClientAddress = clientAddress(context.peer.address(), forwardedFor, realIP);
  entry.Method = std::string(context.request.method_string());
  entry.Path = context.target.Path;
  if (!context.target.RawQuery.empty()) entry.Path += "?" + context.target.RawQuery;
  entry.Errors = context.errors();
  // A stream goes on after the chain: its line waits for its end, and only
  // the entry waits with it, not the request.
  // Only what the line needs is kept, for as long as the stream lives.
  if (context.handedOver()) {
    // Everything is captured by value or moved, because the context and request may be gone when
    // this runs. If the connection was shed during dispatch, serveConnection calls it at once.
    context.atEnd([status = entry.Status, client = std::move(entry.ClientAddress),
                   method = std::move(entry.Method), path = std::move(entry.Path),
                   errors = std::move(entry.Errors), start]() mutable {
      AccessEntry line;
      line.Status = status;
      line.ClientAddress = std::move(client);
      line.Method = std::move(method);
      line.Path = std::move(path);
      line.Errors = std::move(errors);
      writeAccessLine(std::move(line), start);
    });
    // The entry's strings have been moved out, and writing here too would log the request twice.
    co_return;
  }
  writeAccessLine(std::move(entry), start);
}

}  // namespace cindra::service
