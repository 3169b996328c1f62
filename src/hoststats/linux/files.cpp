/*
 * Reads small kernel files into a reusable buffer of bounded size and finds paths by pattern. Both
 * public read functions go through readFile, which notes the path, opens it, checks its type,
 * takes room from the FileBuffer and reports back how much was filled. That order matters: fresh()
 * relies on the amounts given to filled() to decide which pages to return to the system. The text
 * handed out is a view into the buffer, so the next read through the same buffer overwrites it.
 * Both glob functions escape their input and share globInto for matching and sorting.
 */
#include "hoststats/linux/files.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

namespace {

// The view points straight at the environment's storage or at the fallback, so it must be used or
// copied before the variable can change.
std::string_view rootOrDefault(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

// O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
// terminal from becoming the controlling one. An open interrupted by a signal is tried again.
int openWithoutWaiting(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owns one open descriptor and closes it on every way out of readFile. It cannot be copied, since
// two owners would close the same number twice, perhaps after it had been reused.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::size_t pageSize() {
  static const std::size_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

std::expected<std::string_view, ReadError> readFile(const std::string& path, FileBuffer& buffer,
                                                    bool firstLineOnly) {
  noteReading(path);
  // Clears the note on every return, early failures included, so a finished read does not still
  // look stuck.
  struct Done {
    ~Done() { noteReading({}); }
  } done;
  const int fd = openWithoutWaiting(path.c_str());
  if (fd < 0) return std::unexpected(ReadError{ReadError::Kind::System, errno});
  const Descriptor file(fd);
  // Every procfs and sysfs file is a regular one; anything else (a FIFO, a
  // device) could block or never end, and is refused before a read.
  struct stat status;
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0)
    return std::unexpected(ReadError{ReadError::Kind::System, errno});
  if (!S_ISREG(status.st_mode)) {
    noteRefusal(path, "not a regular file");
    return std::unexpected(ReadError{ReadError::Kind::NotRegular});
  }
  char* data = buffer.fresh();
  if (data == nullptr) return std::unexpected(ReadError{ReadError::Kind::System, ENOMEM});
  // The extra byte tells a full file from one too long: with a bound of 4096, a file of 4096 bytes
  // ends with used at 4096, while a longer one reaches 4097 and is refused.
  const std::size_t room = buffer.bound() + 1;
  std::size_t used = 0;
  while (used < room) {
    const ssize_t got = ::read(file.get(), data + used, room - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // A failed read has still touched pages, so they are counted before leaving.
      buffer.filled(used);
      return std::unexpected(ReadError{ReadError::Kind::System, error});
    }
    if (got == 0) break;
    const std::size_t from = used;
    used += static_cast<std::size_t>(got);
    // Only the bytes just read are searched; earlier ones held no line feed, or the loop would
    // have ended.
    if (firstLineOnly && std::memchr(data + from, '\n', used - from) != nullptr) break;
  }
  buffer.filled(used);
  // Without a line feed within the bound, control falls through: a short file comes back whole, a
  // longer one is refused as too large.
  if (firstLineOnly) {
    // The first line with its line feed, which must lie within the bound.
    const std::size_t within = std::min(used, buffer.bound());
    if (const void* end = std::memchr(data, '\n', within); end != nullptr)
      return std::string_view(data, static_cast<const char*>(end) - data + 1);
  }
  if (used > buffer.bound()) {
    // Given back at once: nothing of it is used.
    (void)buffer.fresh();
    noteRefusal(path, "more than " + std::to_string(buffer.bound()) + " bytes");
    return std::unexpected(ReadError{ReadError::Kind::TooLarge, 0, buffer.bound()});
  }
  return std::string_view(data, used);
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
  // GLOB_NOSORT leaves the order to the sort below, which compares bytes whatever the locale. It
  // starts at the first new entry, so earlier matches in the list keep their places.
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

FileBuffer::FileBuffer(std::size_t bound) : bound_(bound) {}

FileBuffer::~FileBuffer() {
  if (data_ != nullptr) ::munmap(data_, reserved_);
}

char* FileBuffer::fresh() {
  if (data_ == nullptr) {
    const std::size_t page = pageSize();
    // Rounds bound + 1 up to whole pages: a bound of 4096 with pages of 4096 gives 8192.
    const std::size_t size = (bound_ + 1 + page - 1) / page * page;
    void* room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return nullptr;
    data_ = static_cast<char*>(room);
    reserved_ = size;
  }
  if (touched_ > keptBytes) {
    // The pages past the kept ones go back to the system; touched again,
    // they come back as zero pages.
    const std::size_t from = keptBytes / pageSize() * pageSize();
    // The start is rounded down to a page boundary, as madvise requires. The mapping itself stays,
    // so data_ remains valid.
    if (from < reserved_) ::madvise(data_ + from, reserved_ - from, MADV_DONTNEED);
    touched_ = 0;
  }
  return data_;
}

void FileBuffer::filled(std::size_t used) {
  if (used > touched_) touched_ = used;
}

std::expected<std::string_view, ReadError> readWholeFile(const std::string& path,
                                                         FileBuffer& buffer) {
  return readFile(path, buffer, false);
}

std::expected<std::string_view, ReadError> readFirstLine(const std::string& path,
                                                         FileBuffer& buffer) {
  return readFile(path, buffer, true);
}

std::string describeError(std::string_view operation, std::string_view path, int error) {
  std::string text;
  text.append(operation).append(" ").append(path).append(": ");
  text.append(std::error_code(error, std::generic_category()).message());
  return text;
}

std::string describeError(std::string_view operation, std::string_view path,
                          const ReadError& error) {
  // A failed system call leaves the switch and is worded from its errno by the other overload.
  switch (error.What) {
    case ReadError::Kind::NotRegular:
      return std::string(operation) + " " + std::string(path) + ": not a regular file";
    case ReadError::Kind::TooLarge:
      return std::string(operation) + " " + std::string(path) + ": more than " +
             std::to_string(error.Bound) + " bytes";
    case ReadError::Kind::System:
      break;
  }
  return describeError(operation, path, error.Number);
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
  // Counted in bytes: a text of 125 keeps its first 120, followed by three dots inside the quotes.
  constexpr std::size_t longest = 120;
  std::string quoted = "\"";
  quoted.append(text.substr(0, longest));
  if (text.size() > longest) quoted.append("...");
  quoted.push_back('"');
  return quoted;
}

}  // namespace cindra::hoststats
