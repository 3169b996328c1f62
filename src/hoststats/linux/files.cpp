#include "hoststats/linux/files.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace cindra::hoststats {

namespace {

std::string_view rootOrDefault(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

// Procfs and sysfs files are a few kilobytes; one page holds most of them.
constexpr std::size_t initialBufferSize = 4096;

int openReadOnly(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::expected<std::string_view, int> readFile(const std::string& path, std::string& buffer,
                                              bool firstLineOnly) {
  const int fd = openReadOnly(path.c_str(), 0);
  if (fd < 0) return std::unexpected(errno);
  // The buffer's size is its storage; `used` is the text. Growing it is the
  // only allocation, and it stays grown for the next read.
  if (buffer.size() < initialBufferSize) buffer.resize(initialBufferSize);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    const std::size_t from = used;
    used += static_cast<std::size_t>(got);
    if (firstLineOnly && std::memchr(buffer.data() + from, '\n', used - from) != nullptr) break;
  }
  ::close(fd);
  return std::string_view(buffer.data(), used);
}

// The text with a backslash before each of `specials`, which glob(3) would
// otherwise take as part of a pattern.
std::string literalForGlob(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Appends the paths that match `pattern`, in ascending byte order. A
// directory that cannot be read matches nothing, as a missing one does.
void globInto(const std::string& pattern, std::vector<std::string>& found) {
  glob_t matches{};
  const std::size_t from = found.size();
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) found.emplace_back(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  std::sort(found.begin() + static_cast<std::ptrdiff_t>(from), found.end());
}

}  // namespace

std::string_view procRoot() {
  return rootOrDefault("HOST_PROC", "/proc");
}

std::string_view sysRoot() {
  return rootOrDefault("HOST_SYS", "/sys");
}

std::expected<std::string_view, int> readWholeFile(const std::string& path, std::string& buffer) {
  return readFile(path, buffer, false);
}

std::expected<std::string_view, int> readFirstLine(const std::string& path, std::string& buffer) {
  return readFile(path, buffer, true);
}

std::string describeError(std::string_view operation, std::string_view path, int error) {
  std::string text;
  text.append(operation).append(" ").append(path).append(": ");
  text.append(std::error_code(error, std::generic_category()).message());
  return text;
}

std::vector<std::string> globBelow(const std::vector<std::string>& bases,
                                   std::string_view pattern) {
  std::vector<std::string> found;
  for (const std::string& base : bases) {
    std::string full = literalForGlob(base, "*?[\\");
    if (!full.empty() && full.back() != '/') full.push_back('/');
    full += literalForGlob(pattern, "?[\\");
    globInto(full, found);
  }
  return found;
}

std::vector<std::string> glob(std::string_view pattern) {
  std::vector<std::string> found;
  globInto(literalForGlob(pattern, "?[\\"), found);
  return found;
}

std::string quoteForError(std::string_view text) {
  constexpr std::size_t longest = 120;
  std::string quoted = "\"";
  quoted.append(text.substr(0, longest));
  if (text.size() > longest) quoted.append("...");
  quoted.push_back('"');
  return quoted;
}

}  // namespace cindra::hoststats
