// Request targets and the router's path handling. The first line of the
// input is the request target, the rest the X-Forwarded-Prefix value.
//   cleanPath: idempotent, a rooted path stays rooted with one leading "/";
//   parseRequestTarget: the raw parts put together give the target back;
//   escapePath: only safe bytes, and decoding it gives the path back;
//   matchRoute: what matched is the route, with the segment as :dev;
//   trailingSlashRedirect: the Location starts with "/", never with "//",
//     and decodes to the new path, cleaned.
#include <array>
#include <string>

#include "common/path.hpp"
#include "fuzz_support.hpp"
#include "service/http/request_target.hpp"

namespace {

using cindra::fuzz::require;
namespace common = cindra::common;
namespace service = cindra::service;

// The matcher and the redirect both get this table, and a match's Index points into it. The entry
// point recognises the parameter route by its text, so a change to that string must be made there
// too.
const std::array<std::string, 4> routes{"/", "/devices", "/set/:dev", "/ws"};

// Takes any bytes, rooted or not: the raw target, the prefix and the decoded path all pass through
// here. An empty path must still clean to something, and that something must not start with a
// slash.
void checkClean(std::string_view path) {
  const std::string once = common::cleanPath(path);
  require(!once.empty(), "a cleaned path is not empty", path);
  require(common::cleanPath(once) == once, "cleanPath is idempotent", path);
  require(once.find("//") == std::string::npos, "a cleaned path has no empty segment", once);
  require(once == "/" || !once.ends_with('/'), "a cleaned path has no trailing slash", once);
  if (path.starts_with('/')) {
    require(once.starts_with('/'), "a rooted path stays rooted", once);
    // Dot segments are looked for both between slashes and at the end, so "/a/.." fails while
    // "/a/..b" passes, its dots being part of a name. A relative path is not held to this, as a
    // leading ".." has nothing to be resolved against.
    require(once.find("/./") == std::string::npos && !once.ends_with("/.") &&
                once.find("/../") == std::string::npos && !once.ends_with("/.."),
            "a rooted cleaned path has no dot segments", once);
  } else {
    require(!once.starts_with('/'), "a relative path stays relative", once);
  }
}

// The percent sign is in the set because escapes are made with it; checkEscape tests separately
// that two hex digits follow. A question mark is left out, since it would start the query.
bool safeInPath(char c) {
  return std::string_view(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~$&+,/:;=@%")
             .find(c) != std::string_view::npos;
}

// Decodes in one pass and without the service's own parser, so "%252F" becomes "%2F" and no
// further. A percent sign without two hex digits after it is copied as it stands, and a plus sign
// stays a plus sign.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && cindra::fuzz::hexDigit(text[i + 1]) >= 0 &&
        cindra::fuzz::hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(cindra::fuzz::hexDigit(text[i + 1]) * 16 +
                                      cindra::fuzz::hexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The path must be rooted, because its escaped form is read back as a request target. Going
// through parseRequestTarget also shows that no byte of the path was taken for the start of a
// query.
void checkEscape(const std::string& path) {
  const std::string escaped = service::escapePath(path);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    require(safeInPath(escaped[i]), "an escaped path holds only safe bytes", escaped);
    if (escaped[i] == '%') {
      require(i + 2 < escaped.size() && cindra::fuzz::hexDigit(escaped[i + 1]) >= 0 &&
                  cindra::fuzz::hexDigit(escaped[i + 2]) >= 0,
              "every % starts an escape", escaped);
    }
  }
  const auto back = service::parseRequestTarget(escaped);
  require(back.has_value(), "an escaped path is a valid target", escaped);
  require(back->Path == path && !back->HasQuery, "an escaped path decodes to itself", escaped);
}

bool plainText(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [targetText, prefix, hasPrefix] =
      cindra::fuzz::splitAt(cindra::fuzz::asText(data, size), '\n');
  (void)hasPrefix;
  // Both halves are cleaned before any parsing, so text that is refused as a target still
  // exercises cleanPath.
  checkClean(targetText);
  checkClean(prefix);

  const auto parsed = service::parseRequestTarget(targetText);
  if (!parsed) {
    require(!parsed.error().empty(), "a refusal says why", targetText);
    return 0;
  }
  const service::RequestTarget& target = *parsed;
  if (targetText.starts_with('/')) {
    // HasQuery keeps "/a?" apart from "/a": both have an empty query, but only the first gets its
    // question mark back.
    const std::string joined =
        target.RawPath + (target.HasQuery ? "?" + target.RawQuery : std::string());
    require(joined == targetText, "the raw parts give the target back", targetText);
  }
  checkEscape(target.Path.starts_with('/') ? target.Path : "/" + target.Path);
  checkClean(target.Path);

  // Matching uses the decoded path, so a target of "/%77s" is looked up as "/ws".
  const auto match = service::matchRoute(routes, target.Path);
  if (match) {
    require(match->Index < routes.size(), "a match names a route", target.Path);
    if (routes[match->Index] == "/set/:dev") {
      require(match->Params.size() == 1 && match->Params[0].first == "dev",
              "/set/:dev gives the parameter dev", target.Path);
      const std::string& dev = match->Params[0].second;
      require(!dev.empty() && dev.find('/') == std::string::npos, ":dev is one segment", dev);
      // Together with the single-segment check this fixes the whole path: "/set/wlan0" must give
      // exactly "wlan0", with nothing dropped or altered.
      require(target.Path == "/set/" + dev, "the parameter is the rest of the path", target.Path);
    } else {
      require(match->Params.empty() && target.Path == routes[match->Index],
              "a static route matches only itself", target.Path);
    }
  }

  const auto redirect = service::trailingSlashRedirect(routes, target, prefix);
  // No redirect is accepted for any path; the checks below only judge one that was given.
  if (!redirect) return 0;
  require(!match, "a path that matches a route is not redirected", target.Path);
  const std::string& location = redirect->Location;
  const std::string detail = "target " + std::string(targetText) + " prefix " +
                             std::string(prefix) + " location " + location;
  require(location.starts_with('/'), "a Location starts with /", detail);
  // A browser reads "//name/x" as a path on another host, so a Location of that shape would leave
  // this server.
  require(!location.starts_with("//"), "a Location does not start with //", detail);
  // The raw query is carried over unchanged, so a space or control byte in the target may reappear
  // in the Location. The prefix is not part of the condition: whatever it holds, a plain target
  // must give a plain Location.
  if (plainText(targetText)) {
    require(plainText(location), "a Location holds no control bytes or spaces", detail);
  }
  std::string_view locationPath = location;
  if (target.HasQuery) {
    const std::string query = "?" + target.RawQuery;
    // This also guards the next step, as remove_suffix must not take more than the view holds.
    require(location.ends_with(query), "the query stays on the Location", detail);
    locationPath.remove_suffix(query.size());
  }
  // A question mark that belongs to the decoded path has to appear as %3F, or the client would
  // split the Location in the wrong place.
  require(locationPath.find('?') == std::string_view::npos, "the path part holds no ?", detail);
  // The new path cleaned, a final slash kept.
  const std::string& newPath = redirect->NewPath;
  std::string cleaned = common::cleanPath(newPath);
  // cleanPath drops a final slash, so "/devices/" cleans to "/devices" and gets its slash back
  // here. The second test keeps "/" from becoming "//".
  if (newPath.ends_with('/') && !cleaned.ends_with('/')) cleaned.push_back('/');
  require(percentDecode(locationPath) == cleaned, "the Location is the new path, cleaned",
          detail + " new path " + newPath);
  return 0;
}
