#include "service/os/workers.hpp"

#include <memory>

namespace cindra::service {

namespace {
std::unique_ptr<boost::asio::thread_pool> pool;  // set once by startWorkers, never replaced
}

void startWorkers() {
  pool = std::make_unique<boost::asio::thread_pool>(workerThreads);
}

boost::asio::thread_pool* workers() {
  return pool.get();
}

}  // namespace cindra::service
