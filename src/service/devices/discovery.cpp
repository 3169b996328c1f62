#include "service/devices/discovery.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "hoststats/hoststats.hpp"
#include "service/devices/link_watcher.hpp"
#include "service/devices/state.hpp"
#include "service/os/console_text.hpp"
#include "service/os/log.hpp"
#include "service/os/process.hpp"

namespace cindra::service {

std::vector<std::string> filterLANNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    std::string lower = text::toLowerASCII(name);
    if (lower.empty() || lower.find("lo") != std::string::npos) continue;
    kept.push_back(name);
  }
  return kept;
}

// A listing looks like:
//   phy#0
//   	Interface wlan0
//   		ifindex 3
//   		type managed
std::vector<std::string> parseIwDev(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : text::scanLines(output, text::toolOutputLines)) {
    line = text::trimSpace(line);
    if (!line.starts_with("Interface")) continue;
    auto parts = text::fields(line);
    if (parts.size() >= 2 && parts[1].size() <= longestInterfaceName) names.emplace_back(parts[1]);
  }
  return names;
}

std::string consoleList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += consoleText(names[i]);
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> offeredDevices(const DeviceLists& lists) {
  std::vector<std::string> devices = lists.LAN;
  devices.insert(devices.end(), lists.WiFi.begin(), lists.WiFi.end());
  return devices;
}

namespace {

constexpr std::string_view lanLine = "Detected LAN interfaces:";
constexpr std::string_view wifiLine = "Detected WiFi interfaces:";
constexpr std::string_view lanError = "interface detect error:";
constexpr std::string_view wifiError = "Error detecting WiFi interfaces:";

std::expected<std::vector<std::string>, std::string> listWiFiInterfaces() {
  auto output = runAndCapture("iw", {"dev"});
  if (!output) return std::unexpected(std::move(output.error()));
  return parseIwDev(*output);
}

}  // namespace

void discoverAtStart(std::function<void(const DeviceLists&)> found,
                     std::chrono::milliseconds wait) {
  struct Finish {
    std::mutex Lock;  // guards Done
    std::condition_variable Wake;
    bool Done = false;
  };
  auto finish = std::make_shared<Finish>();
  std::thread([finish, found = std::move(found)] {
    DeviceLists lists;
    if (auto all = hoststats::listInterfaces()) {
      lists.System = std::move(*all);
      lists.LAN = filterLANNames(lists.System);
      log(lanLine, consoleList(lists.LAN));
    } else {
      log(lanError, all.error());
    }
    // What /devices answers while iw runs.
    if (!lists.LAN.empty()) state::selectedDevice.replaceIfEmpty(lists.LAN.front());
    state::networkDevices.replace(lists.LAN);
    if (auto wifi = listWiFiInterfaces()) {
      lists.WiFi = std::move(*wifi);
      log(wifiLine, consoleList(lists.WiFi));
    } else {
      lists.WiFiFailure = wifi.error();
      log(wifiError, lists.WiFiFailure);
    }
    const std::vector<std::string> devices = offeredDevices(lists);
    if (!devices.empty()) state::selectedDevice.replaceIfEmpty(devices.front());
    state::networkDevices.replace(devices);
    if (found) found(lists);
    startDeviceWatch(std::move(lists));
    {
      std::lock_guard guard(finish->Lock);
      finish->Done = true;
    }
    finish->Wake.notify_all();
  }).detach();
  std::unique_lock guard(finish->Lock);
  finish->Wake.wait_for(guard, wait, [&] { return finish->Done; });
}

namespace {

// The device watch's own state, touched only by its thread, apart from the
// flag that the system's notices raise.
class DeviceWatch {
 public:
  // Start-up has just run iw to find `found`.
  explicit DeviceWatch(DeviceLists found)
      : current_(std::move(found)),
        lastIwRun_(std::chrono::steady_clock::now()),
        lastWiFiError_(current_.WiFiFailure) {}

  // From the notifying thread: look again soon.
  void notice() {
    {
      std::lock_guard guard(lock_);
      pending_ = true;
    }
    wake_.notify_one();
  }

  [[noreturn]] void run() {
    for (;;) {
      waitForNotice();
      auto system = listSystem();
      // Most notices change no name (a link going up or down, its carrier,
      // its addresses): then iw is not run at all.
      if (!system || *system == current_.System) continue;
      // iw runs at most once a rediscoverPause; the notices of a burst that
      // come meanwhile are answered by the one look after it.
      std::this_thread::sleep_until(lastIwRun_ + rediscoverPause);
      takeNotice();
      system = listSystem();
      if (!system) continue;
      lastIwRun_ = std::chrono::steady_clock::now();
      auto wifi = listWiFiInterfaces();
      apply(std::move(*system), std::move(wifi));
    }
  }

 private:
  void waitForNotice() {
    std::unique_lock guard(lock_);
    wake_.wait(guard, [this] { return pending_; });
    pending_ = false;
  }
  void takeNotice() {
    std::lock_guard guard(lock_);
    pending_ = false;
  }

  // The system's list; a failure is logged when it is not the one logged
  // last time, so that a lasting failure is one line, not one per notice.
  std::optional<std::vector<std::string>> listSystem() {
    auto all = hoststats::listInterfaces();
    if (!all) {
      if (all.error() != lastSystemError_) log(lanError, all.error());
      lastSystemError_ = all.error();
      return std::nullopt;
    }
    lastSystemError_.clear();
    return std::move(*all);
  }

  void apply(std::vector<std::string> system,
             std::expected<std::vector<std::string>, std::string> wifi) {
    DeviceLists fresh;
    fresh.System = std::move(system);
    fresh.LAN = filterLANNames(fresh.System);
    if (wifi) {
      fresh.WiFi = std::move(*wifi);
      lastWiFiError_.clear();
    } else {
      // A tool that fails now and then must not make the wireless names
      // come and go: they stay as last found.
      if (wifi.error() != lastWiFiError_) log(wifiError, wifi.error());
      lastWiFiError_ = wifi.error();
      fresh.WiFi = current_.WiFi;
    }
    if (fresh.LAN != current_.LAN) log(lanLine, consoleList(fresh.LAN));
    if (fresh.WiFi != current_.WiFi) log(wifiLine, consoleList(fresh.WiFi));
    state::networkDevices.replace(offeredDevices(fresh));
    current_ = std::move(fresh);
  }

  std::mutex lock_;  // guards pending_
  std::condition_variable wake_;
  bool pending_ = true;  // the first look catches what changed since `found`

  DeviceLists current_;
  std::chrono::steady_clock::time_point lastIwRun_;
  std::string lastSystemError_;
  std::string lastWiFiError_;
};

}  // namespace

void startDeviceWatch(DeviceLists found) {
  // Lives as long as the process, as its thread does.
  auto* watch = new DeviceWatch(std::move(found));
  auto watching = watchLinks([watch] { watch->notice(); });
  if (!watching) {
    log("interface watch error:", watching.error());
    delete watch;
    return;
  }
  std::thread([watch] { watch->run(); }).detach();
}

}  // namespace cindra::service
