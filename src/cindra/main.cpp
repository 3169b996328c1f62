// cindra: a small monitoring server for one machine. Start-up discovers the
// interfaces (waiting for that only briefly), selects the first, starts the
// background tasks (the device watch, the browser opener, the sampler,
// which also drives the station monitor) and then serves HTTP on port 6969
// until the listener fails.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/devices/discovery.hpp"
#include "service/devices/state.hpp"
#include "service/devices/station_monitor.hpp"
#include "service/http/server.hpp"
#include "service/live/sampler.hpp"
#include "service/live/sources.hpp"
#include "service/live/viewers.hpp"
#include "service/os/console.hpp"
#include "service/os/limits.hpp"
#include "service/os/log.hpp"
#include "service/os/output_mode.hpp"
#include "service/os/startup.hpp"
#include "service/os/workers.hpp"
#include "service/routes/endpoints.hpp"

namespace {

constexpr const char* dashboardAddress = "http://127.0.0.1:6969";
constexpr std::chrono::milliseconds browserDelay{700};

// Asks the desktop to open the dashboard; what becomes of it is never
// looked at.
void openBrowser(std::string url) {
  std::this_thread::sleep_for(browserDelay);
  cindra::service::openInBrowser(url);
}

}  // namespace

int main() {
  using namespace cindra;
  // Linux: SIGPIPE ignored. Windows: System32-only DLL search, binary
  // console streams, VT colours.
  service::prepareProcess();
  service::initialiseMode();
  // Before anything opens files: the connection cap is set below this.
  auto descriptorLimit = service::raiseDescriptorLimit();
  // Nothing here waits on the machine: the first CPU reading is taken on
  // the CPU's own reader thread, and discovery is waited for only briefly
  // (a hanging `iw` or interface listing finishes after listening starts).
  service::primeCPU();
  service::startWorkers();
  // The station monitor keeps the sampler's time: every fourth tick while
  // a viewer is shown a wireless interface, and for every wireless
  // interface while /metrics is scraped.
  auto stations = std::make_shared<service::StationMonitor>();
  service::discoverAtStart(
      [stations](const service::DeviceLists& found) { stations->discovered(found.WiFi); });

  std::thread(openBrowser, std::string(dashboardAddress)).detach();

  service::startSampler(
      [stations] { stations->tick(service::shownInterfaces(), service::scrapedLately()); });
  service::Router router = service::buildRouter();
  service::log("Cindra listening on 0.0.0.0:6969");
  service::debugPrint(
      "[WARNING] Forwarding headers (X-Forwarded-For, X-Real-IP) are trusted only from "
      "proxies on this machine (127.0.0.0/8, ::1); other clients are logged by their own "
      "address.\nSee the README, \"Behind a reverse proxy\", for details.\n");
  service::debugPrint("Listening and serving HTTP on 0.0.0.0:6969\n");
  service::asio::io_context io(1);
  auto listener = service::openListener(io, service::servicePort);
  if (!listener) {
    service::debugPrintError(listener.error());
  } else {
    service::ConnectionLimits limits;
    limits.MaxConnections = service::connectionCap(descriptorLimit);
    auto failure = service::serve(io, *listener, router, limits);
    service::debugPrintError(failure);
  }
  // The process ends at once: background tasks and open connections go
  // with it, nothing is closed first. Only the console lines already
  // queued (the listener's error above) are let out, for a bounded time.
  service::flushConsole(service::consoleExitWait);
  std::_Exit(0);
}
