/*
 * Turns a request target into a path and query, picks a route for it and runs that route's
 * handlers in turn over one Context. Router::dispatch asks the admission check first, then for a
 * GET tries the routes and the trailing-slash redirect, and otherwise runs the not-found chain.
 * Each chain is a copy of the stages taken when it is registered, so stages must be added before
 * the routes and the refusal they should cover. The Context remembers whether an answer has begun,
 * which keeps a second one off the connection.
 */
#include "service/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <ctime>

#include "service/console.hpp"

namespace cindra::service {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further. A "+" stays a plus.
std::expected<std::string, std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must be there: in "/a/%4" the sign is at 3 and the size is 5, so 3 + 2 >= 5
    // refuses it. The message quotes at most three characters.
    if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) {
      std::string_view bad = raw.substr(i, 3);
      return std::unexpected("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
    i += 2;
  }
  return out;
}

// The characters a path keeps unescaped: unreserved ones and "$&+,/:;=@".
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// A path with n slashes gives n + 1 segments, empty ones included: "/set/eth0" gives "", "set" and
// "eth0", and a trailing slash adds an empty last one. The views point into `path`, which must
// outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Only letters, digits, "/" and "-" survive in a forwarded prefix, and runs
// of slashes become one.
std::string safePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
    if (!keep) continue;
    // Looks at what was kept, not at the input, so "/a/!/b" also ends up as "/a/b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::expected<RequestTarget, std::string> parseRequestTarget(std::string_view target) {
  RequestTarget result;
  if (target == "*") {
    result.Path = result.RawPath = "*";
    return result;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority path.
    std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
      return std::unexpected("invalid request URI \"" + std::string(target) + "\"");
    rest.remove_prefix(scheme + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  std::size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  if (question != std::string_view::npos) {
    // Tells "/a?" from "/a", since RawQuery is empty for both; a redirect then keeps the bare "?".
    result.HasQuery = true;
    result.RawQuery = std::string(rest.substr(question + 1));
  }
  // Decoded only after the split at "?", so that a "%3F" in the path does not start a query.
  auto path = unescapePath(rawPath);
  if (!path) return std::unexpected(path.error());
  result.Path = std::move(*path);
  result.RawPath = std::string(rawPath);
  return result;
}

// Resolves "." and ".." and drops empty segments and the trailing slash: "/a//b/../c/" becomes
// "/a/c". An empty result is "." for a relative path and "/" for a rooted one, where a ".." above
// the root just vanishes.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  for (std::string_view segment : splitSegments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Only a real name can be taken back, not a kept "..": for "../../a/.." three segments are
      // kept with dotdots at 2, so "a" goes and "../.." remains.
      if (kept.size() > dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
        ++dotdots;
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string escapePath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that bytes above 127 index the digits correctly: 0xC3 gives digits[12] and
    // digits[3], "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// The first pattern in registration order wins. A ":name" segment takes exactly one non-empty
// segment: "/set/:dev" against "/set/eth0" gives "dev" the value "eth0", while "/set/" does not
// match.
std::optional<RouteMatch> matchRoute(std::span<const std::string> patterns,
                                     std::string_view path) {
  auto pathSegments = splitSegments(path);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    auto patternSegments = splitSegments(patterns[i]);
    if (patternSegments.size() != pathSegments.size()) continue;
    // Fresh for each pattern, so parameters gathered before a mismatch do not carry over to the
    // next one.
    RouteMatch match{i, {}};
    bool ok = true;
    for (std::size_t s = 0; s < patternSegments.size() && ok; ++s) {
      std::string_view want = patternSegments[s];
      if (want.starts_with(':')) {
        ok = !pathSegments[s].empty();
        if (ok) match.Params.emplace_back(want.substr(1), pathSegments[s]);
      } else {
        ok = want == pathSegments[s];
      }
    }
    if (ok) return match;
  }
  return std::nullopt;
}

// Offers a redirect when the path matches no route as it stands but would with its final slash
// added or removed. It relies on dispatch having tried the path itself first.
std::optional<Redirect> trailingSlashRedirect(std::span<const std::string> patterns,
                                              const RequestTarget& target,
                                              std::string_view forwardedPrefix) {
  const std::string& path = target.Path;
  if (path == "/" || path.empty()) return std::nullopt;
  std::string candidate = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  if (!matchRoute(patterns, candidate)) return std::nullopt;

  std::string p = path;
  std::string prefix = cleanPath(forwardedPrefix);
  // cleanPath turns a missing or empty prefix into ".", which here means there is none.
  if (prefix != ".") {
    prefix = safePrefix(prefix);
    // A prefix is where the proxy mounts the service: always from the root,
    // so that the Location never resolves against the request's own folder.
    if (!prefix.starts_with('/')) prefix.insert(0, 1, '/');
    // Can leave a double slash: prefix "/app" and path "/devices/" give "/app//devices/". NewPath
    // becomes "/app//devices", and only the Location is cleaned to "/app/devices".
    p = prefix + "/" + path;
  }
  Redirect redirect;
  redirect.NewPath = p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";

  // The URL of the new path, then resolved and cleaned as a Location.
  std::string url = escapePath(redirect.NewPath);
  if (url.empty() || url.front() != '/') {
    std::size_t slash = redirect.NewPath.rfind('/');
    url = (slash == std::string::npos ? std::string() : redirect.NewPath.substr(0, slash + 1)) +
          url;
  }
  // cleanPath drops the final slash, which is the very thing a redirect may be adding, so it is
  // noted here and put back.
  bool trailing = url.ends_with('/');
  url = cleanPath(url);
  if (trailing && !url.ends_with('/')) url.push_back('/');
  // Added after the cleaning, so that slashes and dots inside the query stay as the client sent
  // them.
  if (target.HasQuery) url += "?" + target.RawQuery;
  redirect.Location = std::move(url);
  return redirect;
}

Context::Context(Request& request_, RequestTarget target_, tcp::socket& socket_,
                 beast::flat_buffer& buffer_, tcp::endpoint peer_)
    : request(request_),
      target(std::move(target_)),
      socket(socket_),
      buffer(buffer_),
      peer(peer_),
      start(std::chrono::steady_clock::now()) {}

// Gives an empty string for an unknown name. matchRoute accepts no empty value, so for its
// parameters the two cases cannot be confused.
std::string Context::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

asio::awaitable<void> Context::next() {
  while (index_ < chain_.size()) {
    // The index moves on before the handler runs, so a stage that calls next() itself runs the
    // rest of the chain inside its own call, and the outer loop then finds nothing left. Returning
    // without calling next() does not by itself stop the chain.
    const Handler& handler = chain_[index_++];
    co_await handler(*this);
  }
}

void Context::setStatus(int status) {
  if (status <= 0 || status == status_) return;
  // The status line is already on its way, so status_ keeps the code that was sent and the new one
  // is only reported.
  if (headerWritten_) {
    debugPrint("[WARNING] Headers were already written. Wanted to override status code " +
               std::to_string(status_) + " with " + std::to_string(status));
    return;
  }
  status_ = status;
}

asio::awaitable<void> Context::respond(int status, std::string_view contentType, std::string body,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  // A second answer is dropped; setStatus merely warns when its code differs from the one sent.
  if (headerWritten_) {
    setStatus(status);
    co_return;
  }
  status_ = status;
  // Set before the write is awaited, so a write that fails still counts as an answer and dispatch
  // does not try another.
  headerWritten_ = true;
  http::response<http::string_body> answer{static_cast<http::status>(status), 11};
  answer.body() = std::move(body);
  co_await send(answer, contentType, std::move(headers));
}

asio::awaitable<void> Context::respond(int status, std::string_view contentType,
                                       std::shared_ptr<const std::string> body) {
  if (headerWritten_) {
    setStatus(status);
    co_return;
  }
  status_ = status;
  headerWritten_ = true;
  http::response<http::span_body<const char>> answer{static_cast<http::status>(status), 11};
  answer.body() = {body->data(), body->size()};
  // `body` stays in this frame until the answer is written.
  co_await send(answer, contentType, {});
}

template <class Body>
asio::awaitable<void> Context::send(http::response<Body>& answer, std::string_view contentType,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  if (!contentType.empty()) answer.set(http::field::content_type, contentType);
  // set() replaces a field of the same name: an entry here overrides the content type above, and
  // of two entries with one name the last stays.
  for (auto& [name, value] : headers) answer.set(name, value);
  answer.set(http::field::date, httpDate());
  answer.prepare_payload();
  bool keepAlive = request.keep_alive() && !closeAfter_;
  answer.keep_alive(keepAlive);
  // An HTTP/1.0 client takes the connection as closing unless told otherwise, and the answer,
  // labelled 1.1, would not say so by itself.
  if (keepAlive && request.version() < 11) answer.set(http::field::connection, "keep-alive");
  if (request.method() == http::verb::head) {
    // An answer to HEAD announces the length that the body would have but carries none: for "404
    // page not found" it says 18 and sends no body. The size must be read before the body is
    // emptied.
    auto length = answer.body().size();
    answer.body() = typename Body::value_type{};
    answer.content_length(length);
  }
  // as_tuple hands the error back as a value, so a client that has gone away is recorded below
  // instead of throwing through the handlers.
  auto [error, written] =
      co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (error) {
    recordError(writeFailureText(socket, peer, error));
    closeAfter_ = true;
  }
  if (!keepAlive) closeAfter_ = true;
}

namespace {
asio::awaitable<void> notFound(Context& c) {
  co_await c.respond(404, "text/plain", "404 page not found");
}
}  // namespace

// Rebuilds the not-found chain with every stage so far. Routes and the refusal chain registered
// earlier keep their copies without the new stage.
void Router::use(Handler stage) {
  stages_.push_back(std::move(stage));
  notFoundChain_ = stages_;
  notFoundChain_.push_back(notFound);
}

void Router::get(std::string pattern, std::string handlerName, Handler handler) {
  Route route{pattern, std::move(handlerName), stages_};
  route.Chain.push_back(std::move(handler));
  char line[512];
  // The count includes the stages, so a route behind two of them shows 3 handlers. A line too long
  // for the buffer is cut.
  std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", "GET", route.Pattern.c_str(),
                route.HandlerName.c_str(), route.Chain.size());
  debugPrint(line);
  // patterns_ and routes_ must grow together, since dispatch uses an index found in the one to
  // look up the other.
  patterns_.push_back(std::move(pattern));
  routes_.push_back(std::move(route));
}

void Router::admit(Admission admitted, Handler refuse) {
  admitted_ = std::move(admitted);
  refusedChain_ = stages_;
  refusedChain_.push_back(std::move(refuse));
}

asio::awaitable<void> Router::dispatch(Context& context) const {
  const auto& target = context.target;
  // Runs before the method and path are looked at, so a refusal covers unknown paths too. With no
  // check set, every request passes.
  if (admitted_ && !admitted_(context)) {
    context.setChain(refusedChain_);
    co_await context.next();
    // A handler that took the connection over owns the socket, so nothing may be written to it
    // here; one that only set a status gets an empty answer with that status.
    if (!context.takenOver() && !context.headerWritten())
      co_await context.respond(context.status(), "", "");
    co_return;
  }
  bool isGet = context.request.method() == http::verb::get;
  // Any other method, HEAD included, goes on to the not-found chain, even for a registered path.
  if (isGet) {
    if (auto match = matchRoute(patterns_, target.Path)) {
      context.params = std::move(match->Params);
      context.setChain(routes_[match->Index].Chain);
      co_await context.next();
      if (!context.takenOver() && !context.headerWritten())
        co_await context.respond(context.status(), "", "");
      co_return;
    }
    std::string_view prefix;
    if (auto it = context.request.find("X-Forwarded-Prefix"); it != context.request.end())
      prefix = it->value();
    // This answer is sent directly, without running the stages.
    if (auto redirect = trailingSlashRedirect(patterns_, target, prefix)) {
      debugPrint("redirecting request 301: " + redirect->NewPath + " --> " + redirect->Location);
      // The Location carries the client's raw query, so it is escaped before it goes into the
      // markup.
      std::string body = "<a href=\"" + htmlEscape(redirect->Location) +
                         "\">Moved Permanently</a>.\n\n";
      // Headers built outside the co_await: g++ 12 cannot keep array
      // temporaries in a coroutine frame.
      std::vector<std::pair<std::string, std::string>> headers;
      headers.emplace_back(std::string("Location"), redirect->Location);
      co_await context.respond(301, "text/html; charset=utf-8", std::move(body),
                               std::move(headers));
      co_return;
    }
  }
  // Not found runs through the same stages, then answers 404 unless a
  // stage already answered.
  if (notFoundChain_.empty()) {
    co_await notFound(context);
    co_return;
  }
  context.setChain(notFoundChain_);
  co_await context.next();
  if (!context.takenOver() && !context.headerWritten())
    co_await context.respond(context.status(), "", "");
}

// An IPv6 socket reports an IPv4 peer as "::ffff:a.b.c.d"; this gives plain "a.b.c.d" and leaves
// other addresses as they are.
asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string writeFailureText(const tcp::socket& socket, const tcp::endpoint& peer,
                             const boost::system::error_code& error) {
  auto text = [](const tcp::endpoint& e) {
    auto address = plainAddress(e.address());
    std::string host = address.to_string();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (address.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(e.port());
  };
  boost::system::error_code ignored;
  // The overload with an error code does not throw on a closed socket; handleWS closes its socket
  // before it asks for this text.
  auto local = socket.local_endpoint(ignored);
  std::string message = error.message();
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] += 'a' - 'A';
  return "write tcp " + text(local) + "->" + text(peer) + ": write: " + message;
}

// Takes the names from fixed English tables, as the header's format demands, where strftime would
// follow the locale.
std::string httpDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char buffer[40];
  // tm_year counts from 1900 and tm_mon from 0, so 100 prints as 2000 and 0 picks "Jan". The text
  // is 29 characters long, well within the buffer.
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buffer;
}

}  // namespace cindra::service
