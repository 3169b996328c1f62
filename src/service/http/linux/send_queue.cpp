/*
 * Reads the socket's send queue with one ioctl; a failed call or negative count gives 0.
 */
#include "service/http/send_queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace cindra::service {

std::size_t unacknowledgedBytes(boost::asio::ip::tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

}  // namespace cindra::service
