#pragma once
// Where the kernel's files are, and reading them: every reader takes its root
// from HOST_PROC or HOST_SYS at each call, so that a fixture tree can stand in
// for the kernel.

#include <cstddef>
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

// Room for the text of one kernel file at a time, at most `bound` bytes.
// The room is reserved address space, not memory: pages are taken as a
// read fills them, and those past the first few are given back before the
// next read, so that a huge file costs its memory only while it is refused.
class FileBuffer {
 public:
  explicit FileBuffer(std::size_t bound);
  ~FileBuffer();
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  std::size_t bound() const { return bound_; }

  // Room for bound + 1 bytes (one more tells a file longer than the bound),
  // with the pages a read beyond keptBytes touched given back first; null
  // when the system has no room to reserve.
  char* fresh();
  // A read filled `used` bytes.
  void filled(std::size_t used);

  // What stays taken between reads: one read's worth of a usual file.
  static constexpr std::size_t keptBytes = 64 * 1024;

 private:
  std::size_t bound_;
  std::size_t reserved_ = 0;
  char* data_ = nullptr;
  std::size_t touched_ = 0;  // the most a read filled since pages were given back
};

// The bounds of the files read. A sysfs attribute is at most one page (the
// kernel's own limit for a show() answer); the /proc files get what the
// largest machines need with room to spare.
inline constexpr std::size_t sysfsAttributeBound = 4096;
// The first line of /proc/stat ("cpu  ..." is about 100 bytes).
inline constexpr std::size_t procStatBound = 64 * 1024;
// /proc/meminfo: about 60 lines of 30 bytes.
inline constexpr std::size_t meminfoBound = 64 * 1024;
// /proc/net/dev: a line of about 150 bytes for each interface, so some
// 100,000 interfaces.
inline constexpr std::size_t netDevBound = 16 * 1024 * 1024;

// Why a file could not be read.
struct ReadError {
  enum class Kind {
    System,      // a call failed: Number is its errno
    NotRegular,  // a FIFO, a device, a directory, a socket: never read
    TooLarge,    // more than the buffer's bound
  };
  Kind What = Kind::System;
  int Number = 0;
  std::size_t Bound = 0;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Reads the whole file into `buffer`. The file is opened without waiting
// (a FIFO nobody writes would hold open(2) for ever) and read only when it
// is a regular file, as every procfs and sysfs file is. The text stays
// valid until the buffer is used again.
std::expected<std::string_view, ReadError> readWholeFile(const std::string& path,
                                                         FileBuffer& buffer);

// Like readWholeFile, but stops reading once the text holds a line feed and
// gives the first line, its line feed included, which must lie within the
// bound; the rest of a large file is not read.
std::expected<std::string_view, ReadError> readFirstLine(const std::string& path,
                                                         FileBuffer& buffer);

// "read /sys/x/temp: not a regular file", "read /proc/net/dev: more than
// 16777216 bytes"
std::string describeError(std::string_view operation, std::string_view path,
                          const ReadError& error);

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
