#pragma once
// Who watches the samples: the open streams and the recent scrapes of
// /metrics. The sampler and the stream handler ask before they refresh a
// costly source.

#include <chrono>

namespace cindra::service {

// A scrape of /metrics counts as someone watching for this long.
inline constexpr std::chrono::minutes scrapeWatches{2};
void noteScrape();
bool scrapedLately();

// Open streams, which the sampler asks before it refreshes a costly source.
class StreamWatch {
 public:
  StreamWatch();
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  static bool anyOpen();
};

}  // namespace cindra::service
