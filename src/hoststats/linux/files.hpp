#pragma once
// Where the kernel's files are, and reading them: every reader takes its root
// from HOST_PROC or HOST_SYS at each call, so that a fixture tree can stand in
// for the kernel.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/path.hpp"

namespace cindra::hoststats {

// HOST_PROC, or "/proc" when it is unset or empty.
std::string_view procRoot();
// HOST_SYS, or "/sys" when it is unset or empty.
std::string_view sysRoot();

inline std::string procPath(std::string_view relative) {
  return common::joinPath(procRoot(), relative);
}

// Reads the whole file with open/read into `buffer`, whose storage is kept at
// its largest size so that the next read of the same buffer allocates
// nothing. The text stays valid until the buffer is used again. The error is
// the errno of the call that failed.
std::expected<std::string_view, int> readWholeFile(const std::string& path, std::string& buffer);

// Like readWholeFile, but stops reading once the text holds a line feed: the
// first line arrives whole, however long, without the rest of a large file.
std::expected<std::string_view, int> readFirstLine(const std::string& path, std::string& buffer);

// "read /proc/stat: No such file or directory"
std::string describeError(std::string_view operation, std::string_view path, int error);

// The paths that match `pattern`, where "*" in a component stands for any
// run of characters other than a leading "." (every other character stands
// for itself), in ascending byte order. An absolute pattern starts at "/", a
// relative one at the working directory.
std::vector<std::string> glob(std::string_view pattern);

// Every path below one of `bases` (taken as they are, "*" included) that
// matches the relative `pattern`, in the order of the bases and then in
// ascending byte order.
std::vector<std::string> globBelow(const std::vector<std::string>& bases, std::string_view pattern);

// Quotes text for an error message, cut short when it is long.
std::string quoteForError(std::string_view text);

}  // namespace cindra::hoststats
