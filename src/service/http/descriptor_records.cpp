/*
 * Decides when the next batch of reactor records is due and makes it by holding that many sockets
 * open together until refill returns.
 */
#include "service/http/descriptor_records.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <vector>

namespace cindra::service {

std::size_t DescriptorRecords::due(std::size_t open) {
  // With a large cap, 256 made suffice until 224 are open; then 256 more bring made_ to 480.
  if (made_ >= cap_ || open + recordBatch / 8 < made_) return 0;
  std::size_t batch = std::min(recordBatch, cap_ - std::min(open, cap_));
  made_ = open + batch;
  return batch;
}

void DescriptorRecords::refill(const boost::asio::any_io_executor& executor, std::size_t open) {
  const std::size_t count = due(open);
  std::vector<boost::asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    boost::asio::ip::tcp::socket socket(executor);
    boost::system::error_code error;
    socket.open(boost::asio::ip::tcp::v4(), error);
    if (error) break;
    sockets.push_back(std::move(socket));
  }
}

}  // namespace cindra::service
