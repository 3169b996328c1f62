/*
 * Tells whether a descriptor is a terminal, by asking isatty.
 */
#include "service/os/terminal.hpp"

#include <unistd.h>

namespace cindra::service {

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace cindra::service
