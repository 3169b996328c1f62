// Link notifications from the kernel: an rtnetlink socket subscribed to
// RTMGRP_LINK, read by a thread of its own that sleeps in recv until the
// kernel has something to say. Nothing polls.
#include "service/devices/link_watcher.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "service/os/log.hpp"

namespace cindra::service {

namespace {

// Whether a datagram of the link group holds a link's arrival, change or
// removal (RTM_NEWLINK is also sent for a change of flags or name).
bool holdsLinkChange(const char* data, std::size_t size) {
  std::size_t left = size;
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == RTM_NEWLINK || header->nlmsg_type == RTM_DELLINK) return true;
  }
  return false;
}

[[noreturn]] void readNotices(int socket, std::function<void()> onChange) {
  // Aligned for the headers; a datagram longer than this is cut (MSG_TRUNC)
  // and taken as a change all the same.
  alignas(nlmsghdr) static thread_local char buffer[32768];
  for (;;) {
    ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped notices because they came faster than
      // they were read. What they said is unknown, so look again.
      if (errno == ENOBUFS) {
        onChange();
        continue;
      }
      log("interface watch error:", std::string("recv: ") + std::strerror(errno));
      // A socket that keeps failing must not spin.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    auto size = static_cast<std::size_t>(n);
    if (size > sizeof buffer || holdsLinkChange(buffer, size)) onChange();
  }
}

}  // namespace

std::expected<void, std::string> watchLinks(std::function<void()> onChange) {
  int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket < 0) return std::unexpected(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string failure = std::string("netlink bind: ") + std::strerror(errno);
    ::close(socket);
    return std::unexpected(failure);
  }
  // The socket lives as long as the process, as its reader does.
  std::thread(readNotices, socket, std::move(onChange)).detach();
  return {};
}

}  // namespace cindra::service
