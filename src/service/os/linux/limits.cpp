#include "service/os/limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "service/os/log.hpp"

namespace cindra::service {

namespace {

// The kernel's default ceiling (fs.nr_open) for a hard limit of "unlimited".
constexpr rlim_t unlimitedNoFile = 1024 * 1024;

}  // namespace

std::optional<std::size_t> raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? unlimitedNoFile : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised{wanted, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit.rlim_cur = wanted;
    } else {
      std::string reason = std::strerror(errno);
      if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      log("Open-file limit stays at", std::to_string(limit.rlim_cur) + ":", "raising it to",
          std::to_string(wanted), "was refused:", reason);
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(unlimitedNoFile);
  return static_cast<std::size_t>(limit.rlim_cur);
}

void returnFreeMemory() {
  // glibc keeps freed memory for reuse and gives back only the top of the
  // heap by itself; after a burst the free pages sit between live ones.
  // malloc_trim(0) releases those in every arena (the static armhf build
  // links the same allocator).
  malloc_trim(0);
}

}  // namespace cindra::service
