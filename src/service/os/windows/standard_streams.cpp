/*
 * Writes a whole buffer to a C runtime descriptor, and tells whether standard output and standard
 * error are both character devices.
 */
#include "service/os/standard_streams.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace cindra::service {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // The cap of 1 GiB fits both the unsigned count and the int result, so a 3 GiB text takes at
    // least three calls.
    int n = ::_write(fd, data.data(),
                     static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool outputAndErrorShareFile() {
  // The console: both are character devices on it.
  auto type = [](DWORD which) { return ::GetFileType(::GetStdHandle(which)); };
  return type(STD_OUTPUT_HANDLE) == FILE_TYPE_CHAR && type(STD_ERROR_HANDLE) == FILE_TYPE_CHAR;
}

}  // namespace cindra::service
