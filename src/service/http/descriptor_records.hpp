#pragma once
// Asio's reactor keeps a small record for every descriptor open at once and
// never frees it. Made one per accept, the records sit between the
// connections' own memory, and after a burst no free page around them can
// go back to the system. Made ahead in batches they sit together: a batch of
// sockets opened and closed at once leaves its records for the connections
// that follow. (Windows' completion port keeps no such records; there the
// batch costs a few socket calls and nothing else.) Used from the I/O thread
// only.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace cindra::service {

inline constexpr std::size_t recordBatch = 256;

class DescriptorRecords {
 public:
  explicit DescriptorRecords(std::size_t cap) : cap_(cap) {}

  // How many records to make before the next accept with `open`
  // connections, counted as made: when the open connections have come
  // within an eighth of a batch of the records made so far, the next batch,
  // as many as the cap leaves room for; none once records for the whole
  // cap exist.
  std::size_t due(std::size_t open);

  // Makes what is due (see due) by opening and closing that many sockets at
  // once.
  void refill(const boost::asio::any_io_executor& executor, std::size_t open);

 private:
  std::size_t cap_;
  std::size_t made_ = 0;  // records known to exist
};

}  // namespace cindra::service
