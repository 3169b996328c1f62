#pragma once
// The request target: split and decoded once, escaped again for a URL,
// matched against the route patterns, and the trailing-slash redirect.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cindra::service {

// A request target split and decoded once.
struct RequestTarget {
  std::string Path;       // percent-escapes resolved
  std::string RawPath;    // as sent
  std::string RawQuery;   // after "?", as sent
  bool HasQuery = false;  // a "?" was present, even with nothing after it
};

// Accepts an absolute path ("/a%20b?x=1"), an absolute URL or "*". Invalid
// percent-escapes fail.
std::expected<RequestTarget, std::string> parseRequestTarget(std::string_view target);

// The value of the query's first `name=value` pair for `name` (names
// compared as sent), percent-escapes resolved and "+" read as a space; a
// value with an invalid escape is taken as sent. None when the query has
// no such pair.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// Percent-escapes a path for a URL, leaving "/" and the path's allowed
// punctuation alone.
std::string escapePath(std::string_view path);

// Pattern matching: static segments compare byte for byte; ":name" takes one
// non-empty segment.
struct RouteMatch {
  std::size_t Index = 0;
  std::vector<std::pair<std::string, std::string>> Params;
};
std::optional<RouteMatch> matchRoute(std::span<const std::string> patterns, std::string_view path);

// The redirect for a path that differs from a route by one trailing slash:
// the new path and the Location value. None when no route is that close.
struct Redirect {
  std::string NewPath;
  std::string Location;
};
std::optional<Redirect> trailingSlashRedirect(std::span<const std::string> patterns,
                                              const RequestTarget& target,
                                              std::string_view forwardedPrefix);

}  // namespace cindra::service
