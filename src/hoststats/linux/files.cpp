#include "hoststats/linux/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

void appendComponent(std::string& path, std::string_view component) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(component);
}

}  // namespace

std::string joinRoot(std::string_view root, std::string_view relative) {
  std::string out;
  out.reserve(root.size() + relative.size() + 1);
  const bool rooted = root.empty() ? relative.starts_with('/') : root.starts_with('/');
  if (rooted) out.push_back('/');
  // ".." never climbs above this point: the root of an absolute path, or the
  // leading ".." elements of a relative one.
  std::size_t floor = out.size();
  for (std::string_view part : {root, relative}) {
    while (!part.empty()) {
      const std::size_t slash = part.find('/');
      const std::string_view element = part.substr(0, slash);
      part.remove_prefix(slash == std::string_view::npos ? part.size() : slash + 1);
      if (element.empty() || element == ".") continue;
      if (element != "..") {
        appendComponent(out, element);
      } else if (out.size() > floor) {
        const std::size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      } else if (!rooted) {
        appendComponent(out, element);
        floor = out.size();
      }
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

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

bool matchStar(std::string_view pattern, std::string_view name) {
  // Greedy match with backtracking to the last "*": linear for one star,
  // and patterns here have one or two.
  std::size_t p = 0, n = 0;
  std::size_t starAt = std::string_view::npos, resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> listMatching(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> names;
  const int fd = openReadOnly(dir.empty() ? "." : dir.c_str(), O_DIRECTORY);
  if (fd < 0) return names;
  // getdents64 straight into a buffer on the stack: opendir would add an
  // fstat and a 32 KiB allocation to every listing. The record layout
  // (linux_dirent64) is the same on every architecture.
  constexpr std::size_t reclenOffset = 16, nameOffset = 19;
  alignas(8) char records[8192];
  for (;;) {
    const ssize_t got = ::getdents64(fd, records, sizeof records);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end, or an error: the names so far stand
    for (ssize_t at = 0; at < got;) {
      std::uint16_t length;
      std::memcpy(&length, records + at + reclenOffset, sizeof length);
      const std::string_view name(records + at + nameOffset);
      if (name != "." && name != ".." && matchStar(pattern, name)) names.emplace_back(name);
      at += length;
    }
  }
  ::close(fd);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> globBelow(const std::vector<std::string>& bases,
                                   std::string_view pattern) {
  std::vector<std::string> current = bases;
  for (std::string& path : current) path.reserve(path.size() + 1 + pattern.size());
  std::vector<std::string> next;
  bool endsPlain = false;
  while (!pattern.empty() && !current.empty()) {
    const std::size_t slash = pattern.find('/');
    const std::string_view element = pattern.substr(0, slash);
    pattern.remove_prefix(slash == std::string_view::npos ? pattern.size() : slash + 1);
    if (element.empty()) continue;
    endsPlain = element.find('*') == std::string_view::npos;
    if (endsPlain) {
      // A plain element is only a step down; the next listing shows whether
      // it exists (or the check after the loop, when it is the last).
      for (std::string& path : current) appendComponent(path, element);
      continue;
    }
    next.clear();
    for (const std::string& path : current) {
      for (const std::string& name : listMatching(path, element)) {
        std::string& match = next.emplace_back();
        match.reserve(path.size() + 1 + name.size());
        match = path;
        appendComponent(match, name);
      }
    }
    current.swap(next);
  }
  if (endsPlain) {
    struct stat status;
    std::erase_if(current,
                  [&](const std::string& path) { return ::lstat(path.c_str(), &status) != 0; });
  }
  return current;
}

std::vector<std::string> glob(std::string_view pattern) {
  if (pattern.starts_with('/')) return globBelow({"/"}, pattern.substr(1));
  return globBelow({""}, pattern);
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
