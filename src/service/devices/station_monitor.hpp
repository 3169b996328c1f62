#pragma once
// The WiFi station monitor: every fourth second, while someone watches, it
// asks `iw` which stations are associated with each interface the viewers
// see and publishes their signal strengths in state::wifiStations.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cindra::service {

// The pass for `dev`: its map replaces the one published for it
// (state::wifiStations). False when the tool failed for it (the map is then
// empty: not a wireless interface, or no tool).
bool wifiMonitorPassFor(const std::string& dev);

// The sampler's ticks drive the monitor: each shown interface is dumped on
// the first tick that shows it and then every wifiMonitorTicks ticks while
// it stays shown; none while nothing is shown, so that nobody watching
// costs no run of the tool, and an interface nobody shows any more is not
// dumped and its map is forgotten (the selected one's map stays). A shown
// interface the tool failed for is not asked again while it stays shown
// (its map is the empty one already), unless discovery found it wireless.
// One pass runs at a time, on the worker pool, dumping every interface that
// is due in turn; while it runs no tick counts.
inline constexpr unsigned wifiMonitorTicks = 4;  // one tick a second

class StationMonitor {
 public:
  explicit StationMonitor(std::vector<std::string> wireless = {});

  // What discovery found wireless, once it has (start-up does not wait
  // for it).
  void discovered(std::vector<std::string> wireless);

  // One tick with the interfaces the viewers see now: the selected one and
  // those that open streams name, each once.
  void tick(const std::vector<std::string>& shown);

  // What the tick decides, apart from running it: the interfaces to dump
  // now, in the order shown (none while a pass runs).
  std::vector<std::string> due(const std::vector<std::string>& shown);

  // What the pass found for one interface: whether the tool answered.
  void passed(const std::string& dev, bool answered);
  // The pass is over.
  void finished();

 private:
  struct Course {
    unsigned Ticks = 0;   // ticks counted since it was shown
    bool Failed = false;  // the tool failed for it the last time
  };
  // guards wireless_, courses_ and running_, which the pass sets on the
  // worker pool and discovery on its own thread
  std::mutex lock_;
  std::vector<std::string> wireless_;      // found by discovery
  std::map<std::string, Course> courses_;  // the shown interfaces only
  bool running_ = false;
};

}  // namespace cindra::service
