#pragma once
// Who watches the samples: the open streams and the recent scrapes of
// /metrics. The sampler and the stream handler ask before they refresh a
// costly source, and the station monitor asks which interfaces they see.

#include <chrono>
#include <string>
#include <vector>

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

// The interfaces the viewers see now, for the station monitor: the selected
// one while a stream is open or /metrics was read lately, and each current
// interface an open stream names; each once.
std::vector<std::string> shownInterfaces();

}  // namespace cindra::service
