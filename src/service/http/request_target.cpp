/*
 * Splits a request target into path and query, decodes the path once, and compares it with route
 * patterns segment by segment. Matching sees the decoded path, so an escaped slash separates
 * segments too: "/a%2Fb" matches like "/a/b". The redirect toggles the trailing slash, asks the
 * same matcher whether that path exists, and only then builds a Location by escaping and cleaning.
 * The functions share no state and hand back bad input or a missing match as a return value.
 */
#include "service/http/request_target.hpp"

#include <algorithm>

#include "common/path.hpp"
#include "service/http/field_text.hpp"

namespace cindra::service {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves "+" alone, since it stands for a space only in a query; queryValue replaces it before
// calling here.
std::expected<std::string, std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // The length test comes first, so the two digit reads stay in bounds. For "a%4" the escape
    // starts at 1 and 1 + 2 >= 3 holds, so it fails and reports "%4"; substr shortens itself at
    // the end of the text.
    if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) {
      std::string_view bad = raw.substr(i, 3);
      return std::unexpected("invalid URL escape \"" + std::string(bad) + "\"");
    }
    // For "%2F" this is 2 * 16 + 15 = 47, the slash. The index then moves by two here and by one
    // in the loop header.
    out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
    i += 2;
  }
  return out;
}

// The characters a path keeps unescaped: unreserved ones and "$&+,/:;=@".
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Empty segments are kept: "/a/" gives "", "a" and "", while "/a" gives "" and "a". That
// difference in count is what keeps the two paths apart in matchRoute. The views point into
// `path`, which must outlive them.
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

// Only letters, digits, "/" and "-" survive in a forwarded prefix, and runs
// of slashes become one.
std::string safePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
    if (!keep) continue;
    // The test looks at what was kept, not at the previous input character, so "/a/_/b" becomes
    // "/a/b" once the "_" is dropped.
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
    // Absolute form: scheme "://" authority path; the path starts at the
    // first "/" or "?" after the authority.
    auto uri = splitSchemeAuthority(rest, "/?");
    if (!uri || uri->Scheme.empty())
      return std::unexpected("invalid request URI \"" + std::string(target) + "\"");
    rest = uri->Rest;
  }
  std::size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  if (question != std::string_view::npos) {
    result.HasQuery = true;
    result.RawQuery = std::string(rest.substr(question + 1));
  }
  auto path = unescapePath(rawPath);
  if (!path) return std::unexpected(path.error());
  result.Path = std::move(*path);
  result.RawPath = std::string(rawPath);
  return result;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) != name) continue;
    std::string value(equals == std::string_view::npos ? std::string_view{}
                                                       : pair.substr(equals + 1));
    // This has to come before the unescaping, or an escaped plus would turn into a space as well:
    // "a+b%2Bc" must give "a b+c".
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decoded = unescapePath(value);
    if (decoded) return std::move(*decoded);
    return value;
  }
  return std::nullopt;
}

std::string escapePath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Bytes from 0x80 up would be negative in a signed char and index outside `digits`. As
    // unsigned, 0xC3 gives 12 and 3, written "%C3".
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

// The first pattern that fits wins, so a ":name" pattern listed ahead of a static one of the same
// length takes its requests. Index is the position in `patterns`, which the router uses to find
// the route.
std::optional<RouteMatch> matchRoute(std::span<const std::string> patterns, std::string_view path) {
  auto pathSegments = splitSegments(path);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    auto patternSegments = splitSegments(patterns[i]);
    if (patternSegments.size() != pathSegments.size()) continue;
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

std::optional<Redirect> trailingSlashRedirect(std::span<const std::string> patterns,
                                              const RequestTarget& target,
                                              std::string_view forwardedPrefix) {
  const std::string& path = target.Path;
  if (path == "/" || path.empty()) return std::nullopt;
  // "/a/" is tried as "/a", and "/a" as "/a/". The root is left out above because dropping its
  // slash would leave nothing.
  std::string candidate = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  if (!matchRoute(patterns, candidate)) return std::nullopt;

  std::string p = path;
  std::string prefix = common::cleanPath(forwardedPrefix);
  if (prefix != ".") {
    prefix = safePrefix(prefix);
    // A prefix is where the proxy mounts the service: always from the root,
    // so that the Location never resolves against the request's own folder.
    if (!prefix.starts_with('/')) prefix.insert(0, 1, '/');
    // With prefix "/app" and path "/a/" this gives "/app//a/", and NewPath becomes "/app//a". The
    // cleaning further down applies to the Location alone, so NewPath keeps the doubled slash.
    p = prefix + "/" + path;
  }
  Redirect redirect;
  redirect.NewPath = p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";

  // The URL of the new path, then resolved and cleaned as a Location.
  std::string url = escapePath(redirect.NewPath);
  if (url.empty() || url.front() != '/') {
    std::size_t slash = redirect.NewPath.rfind('/');
    url =
        (slash == std::string::npos ? std::string() : redirect.NewPath.substr(0, slash + 1)) + url;
  }
  // Remembered because cleaning may drop the last slash; without it, a redirect from "/a" to "/a/"
  // would point back at "/a" and loop.
  bool trailing = url.ends_with('/');
  url = common::cleanPath(url);
  if (trailing && !url.ends_with('/')) url.push_back('/');
  // Added after the cleaning, so that slashes and dots inside the query stay as sent. A bare "?"
  // is kept too.
  if (target.HasQuery) url += "?" + target.RawQuery;
  redirect.Location = std::move(url);
  return redirect;
}

}  // namespace cindra::service
