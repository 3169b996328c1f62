/*
 * Writes data to a descriptor in full, and tells whether standard output and error lead to one
 * file.
 */
#include "service/os/standard_streams.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace cindra::service {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data; the rest goes round again.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A stream that someone else switched to non-blocking mode.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd ready {
          fd, POLLOUT, 0
        };
        (void)::poll(&ready, 1, -1);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool outputAndErrorShareFile() {
  struct stat out {
  }, err{};
  // Device and inode together identify a file. A closed stream makes fstat fail and gives false.
  return ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
}

}  // namespace cindra::service
