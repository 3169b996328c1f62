#include "service/live/sampler.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "hoststats/hoststats.hpp"
#include "service/devices/state.hpp"
#include "service/live/sources.hpp"
#include "service/live/strongest_stations.hpp"
#include "service/live/temperature_period.hpp"
#include "service/live/viewers.hpp"
#include "service/os/console_text.hpp"
#include "service/os/log.hpp"

namespace cindra::service {

Sampler::Sampler(SampleBoard& board, Sources sources, Clocks clocks)
    : board_(board), sources_(std::move(sources)), clocks_(std::move(clocks)) {}

Sampler::SteadyClock::time_point Sampler::nextTick() {
  using std::chrono::nanoseconds;
  const SteadyClock::time_point steady = clocks_.Steady();
  const WallClock::time_point wall = clocks_.Wall();
  const nanoseconds lead = std::chrono::duration_cast<nanoseconds>(wall.time_since_epoch()) -
                           std::chrono::duration_cast<nanoseconds>(steady.time_since_epoch());
  if (!phased_ || std::chrono::abs(lead - wallLead_) > phaseTolerance) {
    // The monotonic time at which the wall clock reads this second's tick
    // (past or still to come).
    const auto wallTick = std::chrono::floor<std::chrono::seconds>(wall) + tickAfterSecond;
    phase_ = steady + std::chrono::duration_cast<nanoseconds>(wallTick - wall);
    wallLead_ = lead;
    phased_ = true;
  }
  // The first point of the phase after now: the ticks a slow sample or a
  // stopped process overran are dropped, never caught up in a burst.
  const auto periods =
      std::chrono::floor<std::chrono::seconds>(steady - phase_) + std::chrono::seconds(1);
  return phase_ + periods;
}

Sampler::SteadyClock::time_point Sampler::tick() {
  const SteadyClock::time_point start = clocks_.Steady();
  if (!primed_) {
    sources_.Prime(start);
    primed_ = true;
    return nextTick();
  }
  // The wall-clock second the sample is taken in: after the clock is set
  // back, ts goes back with it.
  const WallClock::time_point taken = clocks_.Wall();
  Metrics sample = sources_.Take(start);
  sample.Timestamp = std::chrono::floor<std::chrono::seconds>(taken).time_since_epoch().count();
  const SampleViews views = sources_.Views ? sources_.Views(sample) : SampleViews{};
  SharedSample published = encodeSample(sample, ++sequence_, views, previous_.get());
  previous_ = published;
  const SampleBoard::Withdrawn withdrawn = board_.publish(std::move(published));
  // Once per change of the real interfaces that have a record: the plain
  // one and one for each other current interface the streams name. The
  // unknown names' record (at most one) is left out, so that no made-up
  // name, and no stream that comes and goes naming one, writes a line.
  std::string shown = "(the selection";
  std::size_t records = 1;
  for (const InterfaceView& view : views.Views) {
    if (view.Plain || view.Interface.empty()) continue;
    shown += ", ";
    shown += consoleText(view.Interface);
    ++records;
  }
  shown += ")";
  if (shown != recordsShown_) {
    if (!recordsShown_.empty() || records != 1)
      log("Records per sample:", std::to_string(records), shown);
    recordsShown_ = std::move(shown);
  }
  if (withdrawn.Count != 0) {
    log("Clock stepped back by", std::to_string(withdrawn.SteppedBack) + " s:", "dropped",
        std::to_string(withdrawn.Count), "kept samples not older than the new ts",
        std::to_string(sample.Timestamp));
  }
  return nextTick();
}

namespace {

// What the sampler carries from one tick to the next, apart from the CPU
// reading inside hoststats.
struct SamplerMemory {
  RateTable Rates;
  std::map<std::string, double> Temps;
  std::chrono::steady_clock::time_point TempsReadAt{};
  bool TempsRead = false;
};

// The views the open streams ask for: one for each current interface they
// name, one for all the other names they name; the selected interface's
// (or, when it is not a current one, the unknown names') is the plain
// record itself.
SampleViews viewsOf(const Metrics& sample, const RateTable& rates) {
  SampleViews views;
  const state::NetworkDevices::Snapshot devices = state::networkDevices.snapshot();
  views.Current = currentInterfaces(rates, devices.Names);
  views.Devices = devices.Generation;
  const state::StreamedInterfaces::Shown shown = state::streamedInterfaces.among(views.Current);
  const std::string selected = state::selectedDevice.snapshot();
  views.Selected = selected;
  const bool selectedCurrent =
      std::binary_search(views.Current.begin(), views.Current.end(), selected);
  for (const std::string& name : shown.Current) {
    InterfaceView view{name, name == selected, {}};
    if (view.Plain)
      view.Sample.Stations = strongestLinks(state::wifiStations.snapshot(name));
    else
      view.Sample = sampleOf(sample, rates, name, state::wifiStations.snapshot(name));
    views.Views.push_back(std::move(view));
  }
  if (shown.Other) {
    InterfaceView view{std::string(), !selectedCurrent, {}};
    if (view.Plain)
      view.Sample.Stations = strongestLinks(state::wifiStations.snapshot(selected));
    else
      view.Sample = sampleOf(sample, rates, {}, {});
    views.Views.push_back(std::move(view));
  }
  // Every current interface's figures, whether or not a stream names it:
  // what its record would have been, for /history?dev=NAME. The stations
  // are kept only where no record of the sample holds them already.
  const std::vector<std::string>& viewed = shown.Current;  // sorted, as Current
  views.Traffic.reserve(views.Current.size());
  for (std::size_t place = 0; place < views.Current.size(); ++place) {
    const std::string& name = views.Current[place];
    const InterfaceTraffic traffic = trafficOf(rates, name).value_or(InterfaceTraffic{});
    views.Traffic.push_back(traffic);
    if (std::binary_search(viewed.begin(), viewed.end(), name)) continue;
    StationLinks stations = strongestLinks(state::wifiStations.snapshot(name));
    // The plain record is the selected interface's unless the selection
    // or its stations changed while the sample was taken; its stations'
    // figures are kept all the same, as no record holds them.
    if (name == selected && sample.NetRx == traffic.Received && sample.NetTx == traffic.Sent &&
        sample.NetRxRate == traffic.ReceiveRate && sample.NetTxRate == traffic.SendRate &&
        sample.WiFiClients == signalsOf(stations))
      views.PlainShowsSelected = true;
    if (!stations.empty())
      views.Stations.push_back(
          InterfaceStations{static_cast<std::uint32_t>(place),
                            std::make_shared<const StationLinks>(std::move(stations))});
  }
  return views;
}

Metrics takeSample(SamplerMemory& memory, std::chrono::steady_clock::time_point now) {
  const bool refresh = StreamWatch::anyOpen() || !memory.TempsRead ||
                       now - memory.TempsReadAt >= unwatchedTemperaturePeriod();
  // The rates span the time between the counters' real readings.
  Metrics sample = collectMetrics(memory.Rates, refresh);
  if (refresh) {
    memory.Temps = sample.Temps;
    memory.TempsReadAt = now;
    memory.TempsRead = true;
  } else {
    sample.Temps = memory.Temps;
  }
  return sample;
}

// One thread, one timer: each tick's wake-up is the sampler's own, and it
// hands nothing to the worker pool (only the readings to their reader
// threads); the streams' I/O thread is woken by the publish only while one
// waits. The wait is on the monotonic clock.
void runSampler(std::shared_ptr<Sampler> sampler, std::function<void()> afterTick) {
  auto due = sampler->nextTick();
  for (;;) {
    std::this_thread::sleep_until(due);
    try {
      due = sampler->tick();
    } catch (const std::exception& fault) {
      // A fault loses this second's sample, never the sampler.
      log("sampler: fault:", fault.what());
      due = sampler->nextTick();
    }
    try {
      if (afterTick) afterTick();
    } catch (const std::exception& fault) {
      log("sampler: fault:", fault.what());
    }
  }
}

}  // namespace

void startSampler(std::function<void()> afterTick) {
  auto memory = std::make_shared<SamplerMemory>();
  Sampler::Sources sources{
      [memory](std::chrono::steady_clock::time_point) {
        // The busy percentage and the rates of the first sample count from here.
        SourceReading<std::expected<double, std::string>> cpu(SourceKind::CPU,
                                                              hoststats::readCPUPercent);
        (void)cpu.take();
        primeRates(memory->Rates);
      },
      [memory](std::chrono::steady_clock::time_point now) { return takeSample(*memory, now); },
      [memory](const Metrics& sample) { return viewsOf(sample, memory->Rates); },
  };
  Sampler::Clocks clocks{[] { return Sampler::SteadyClock::now(); },
                         [] { return Sampler::WallClock::now(); }};
  auto sampler =
      std::make_shared<Sampler>(publishedSamples(), std::move(sources), std::move(clocks));
  std::thread(runSampler, std::move(sampler), std::move(afterTick)).detach();
}

}  // namespace cindra::service
