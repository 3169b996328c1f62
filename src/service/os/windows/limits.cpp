#include "service/os/limits.hpp"

#include <malloc.h>

namespace cindra::service {

// Windows has no open-file limit for sockets; the connection cap alone
// bounds them.
std::optional<std::size_t> raiseDescriptorLimit() {
  return std::nullopt;
}

void returnFreeMemory() {
  _heapmin();
}

}  // namespace cindra::service
