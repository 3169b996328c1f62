/*
 * Splits a path at its slashes into views of the input, keeps a stack of the segments that
 * survive, and joins them again. The file system is not consulted, so symbolic links are not
 * resolved.
 */
#include "common/path.hpp"

#include <vector>

namespace cindra::common {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Only names above the kept ".." entries can be popped: "a/../../b" drops a, keeps the
      // second ".." and gives "../b".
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

std::string joinPath(std::string_view root, std::string_view relative) {
  // An empty root would otherwise put a slash in front and make the relative path absolute.
  if (root.empty()) return cleanPath(relative);
  std::string joined;
  joined.reserve(root.size() + relative.size() + 1);
  joined.append(root);
  joined.push_back('/');
  joined.append(relative);
  return cleanPath(joined);
}

}  // namespace cindra::common
