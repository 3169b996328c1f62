/*
 * Ignores SIGPIPE, so that writing to a closed connection returns an error, and opens URLs through
 * xdg-open.
 */
#include "service/os/startup.hpp"

#include <csignal>

#include "service/os/process.hpp"

namespace cindra::service {

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
}

void openInBrowser(const std::string& url) {
  (void)startDetached("xdg-open", {url});
}

}  // namespace cindra::service
