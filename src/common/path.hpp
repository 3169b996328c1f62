#pragma once
// Slash-separated paths cleaned lexically, for request paths and for the
// kernel's files below a root alike.

#include <string>
#include <string_view>

namespace cindra::common {

// Repeated slashes collapse, "." goes, ".." takes the element before it away
// (never above the root of an absolute path; kept at the front of a relative
// one), no trailing slash; an empty path gives ".".
std::string cleanPath(std::string_view path);

// The root and a path below it joined with "/" and cleaned as cleanPath
// does. A relative root stays relative, so the working directory resolves it.
std::string joinPath(std::string_view root, std::string_view relative);

}  // namespace cindra::common
