#include "service/live/sampler.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "hoststats/hoststats.hpp"
#include "service/devices/state.hpp"
#include "service/http/websocket_frame.hpp"
#include "service/os/console_text.hpp"
#include "service/os/log.hpp"

namespace cindra::service {

namespace {

// While no stream is open the temperatures are read only this often, and
// the samples in between carry the last reading. On Linux they are a few
// small sysfs files, read every second anyway; on Windows each reading is a
// whole COM and WMI exchange.
#ifdef _WIN32
constexpr std::chrono::seconds unwatchedTemperaturePeriod{30};
#else
constexpr std::chrono::seconds unwatchedTemperaturePeriod{1};
#endif

std::atomic<unsigned> openStreams{0};  // streams past their 101, not yet ended

}  // namespace

std::string_view FramedRecord::record() const {
  if (!SplitRecord.empty()) return SplitRecord;
  return std::string_view(Message).substr(RecordOffset, RecordLength);
}

const FramedRecord* PublishedSample::recordFor(std::string_view interface) const {
  if (interface.empty() || !Failure.empty()) return &Plain;
  const auto byName = [](const InterfaceMessage& message, std::string_view name) {
    return message.Interface < name;
  };
  const auto found = std::lower_bound(Interfaces.begin(), Interfaces.end(), interface, byName);
  if (found != Interfaces.end() && found->Interface == interface) return &found->Framed;
  if (std::binary_search(Current.begin(), Current.end(), interface)) return nullptr;
  // The unknown names' view sorts first.
  if (!Interfaces.empty() && Interfaces.front().Interface.empty())
    return &Interfaces.front().Framed;
  return nullptr;
}

std::size_t PublishedSample::footprint() const {
  std::size_t bytes = sizeof(PublishedSample) + Plain.capacity() + Failure.capacity() +
                      Interfaces.capacity() * sizeof(InterfaceMessage) +
                      Current.capacity() * sizeof(std::string);
  for (const InterfaceMessage& message : Interfaces)
    bytes += message.Interface.capacity() + message.Framed.capacity();
  for (const std::string& name : Current) bytes += name.capacity();
  bytes += Selected.capacity();
  return bytes;
}

namespace {

// `payload` (a record and its line feed, or nothing) in its frames.
FramedRecord frameRecord(std::string payload) {
  FramedRecord framed;
  const std::vector<std::string> frames = frameTextMessage(payload);
  std::size_t size = 0;
  for (const std::string& frame : frames) size += frame.size();
  framed.Message.reserve(size);
  for (const std::string& frame : frames) framed.Message += frame;
  if (!payload.empty()) {
    if (frames.size() == 1) {
      framed.RecordOffset = frames.front().size() - payload.size();
      framed.RecordLength = payload.size() - 1;
    } else {
      payload.pop_back();
      framed.SplitRecord = std::move(payload);
    }
  }
  return framed;
}

// A record with the device list's generation as its last member, and a
// line feed.
std::string withDevices(std::string_view record, std::uint64_t generation) {
  const std::string member = R"(,"devices":)" + std::to_string(generation) + "}\n";
  std::string payload;
  // Exactly its size: a kept record costs what it holds.
  payload.reserve(record.size() - 1 + member.size());
  payload.append(record.substr(0, record.size() - 1)).append(member);
  return payload;
}

std::string withLineFeed(std::string_view record) {
  std::string payload;
  payload.reserve(record.size() + 1);
  payload.append(record).push_back('\n');
  return payload;
}

}  // namespace

SharedSample encodeSample(const Metrics& sample, std::uint64_t sequence, const SampleViews& views) {
  auto published = std::make_shared<PublishedSample>();
  published->Sequence = sequence;
  published->Timestamp = sample.Timestamp;
  auto encoded = encodeMetrics(sample);
  if (!encoded) {
    published->Failure = std::move(encoded.error());
    published->Plain = frameRecord({});
    return published;
  }
  published->Plain = frameRecord(withLineFeed(*encoded));
  published->Current = views.Current;
  published->Selected = views.Selected;
  for (const InterfaceView& view : views.Views) {
    std::string own;
    if (!view.Plain) {
      auto record = encodeMetrics(view.Sample);
      if (!record) continue;  // cannot be: its numbers are the plain record's
      own = std::move(*record);
      ++published->Records;
    }
    published->Interfaces.push_back(InterfaceMessage{
        view.Interface, frameRecord(withDevices(view.Plain ? *encoded : own, views.Devices))});
  }
  std::sort(published->Interfaces.begin(), published->Interfaces.end(),
            [](const InterfaceMessage& a, const InterfaceMessage& b) {
              return a.Interface < b.Interface;
            });
  return published;
}

SampleBoard::Withdrawn SampleBoard::publish(SharedSample sample) {
  std::vector<Waiter> waiting;
  Withdrawn withdrawn;
  {
    std::lock_guard guard(lock_);
    latest_ = sample;
    if (sample->Failure.empty()) {
      if (!kept_.empty() && kept_.back()->Timestamp >= sample->Timestamp) {
        withdrawn.SteppedBack = kept_.back()->Timestamp + 1 - sample->Timestamp;
      }
      while (!kept_.empty() && kept_.back()->Timestamp >= sample->Timestamp) {
        keptFootprint_ -= kept_.back()->footprint();
        kept_.pop_back();
        ++withdrawn.Count;
      }
      keptFootprint_ += sample->footprint();
      kept_.push_back(sample);
      while (!kept_.empty() && (kept_.size() > keep_ || keptFootprint_ > budget_)) {
        keptFootprint_ -= kept_.front()->footprint();
        kept_.pop_front();
      }
    }
    waiting.swap(waiters_);
  }
  // Each waiter posts to its own executor; none runs here.
  for (Waiter& wake : waiting) wake(sample);
  return withdrawn;
}

SharedSample SampleBoard::newerThan(std::uint64_t sequence) const {
  std::lock_guard guard(lock_);
  if (latest_ && latest_->Sequence > sequence) return latest_;
  return nullptr;
}

std::vector<SharedSample> SampleBoard::kept() const {
  std::lock_guard guard(lock_);
  return {kept_.begin(), kept_.end()};
}

std::size_t SampleBoard::keptFootprint() const {
  std::lock_guard guard(lock_);
  return keptFootprint_;
}

namespace {

// The records as one JSON array.
std::shared_ptr<const std::string> joinRecords(const std::vector<std::string_view>& records) {
  std::size_t size = 2 + records.size();
  for (std::string_view record : records) size += record.size();
  auto text = std::make_shared<std::string>();
  text->reserve(size);
  text->push_back('[');
  for (std::string_view record : records) {
    if (text->size() > 1) text->push_back(',');
    text->append(record);
  }
  text->push_back(']');
  return text;
}

}  // namespace

namespace {

// Which view's records a stream naming `interface` got: its own while the
// newest sample knows it as an interface there is, else the unknown names'
// (the empty key).
std::string historyKey(const PublishedSample& newest, std::string_view interface) {
  const bool known = newest.Selected == interface ||
                     std::binary_search(newest.Current.begin(), newest.Current.end(), interface) ||
                     std::any_of(newest.Interfaces.begin(), newest.Interfaces.end(),
                                 [interface](const InterfaceMessage& view) {
                                   return view.Interface == interface;
                                 });
  return known ? std::string(interface) : std::string();
}

}  // namespace

std::shared_ptr<const std::string> SampleBoard::historyJSON(std::string_view interface) const {
  std::vector<SharedSample> samples;
  std::string key;
  {
    std::lock_guard guard(lock_);
    const std::uint64_t newest = kept_.empty() ? 0 : kept_.back()->Sequence;
    if (interface.empty()) {
      if (history_ && historySequence_ == newest) return history_;
    } else {
      if (!kept_.empty()) key = historyKey(*kept_.back(), interface);
      if (interfaceSequence_ == newest) {
        if (auto built = interfaceHistory_.find(key); built != interfaceHistory_.end())
          return built->second;
      }
    }
    samples.assign(kept_.begin(), kept_.end());
  }
  // Built outside the lock: it is the size of every kept record.
  std::vector<std::string_view> records;
  records.reserve(samples.size());
  for (const SharedSample& sample : samples) {
    if (interface.empty()) {
      records.push_back(sample->record());
      continue;
    }
    const auto own =
        std::find_if(sample->Interfaces.begin(), sample->Interfaces.end(),
                     [&key](const InterfaceMessage& view) { return view.Interface == key; });
    if (own != sample->Interfaces.end())
      records.push_back(own->Framed.record());
    else if (!key.empty() && sample->Selected == key)
      records.push_back(sample->record());
  }
  auto text = joinRecords(records);
  const std::uint64_t built = samples.empty() ? 0 : samples.back()->Sequence;
  std::lock_guard guard(lock_);
  if (interface.empty()) {
    if (built >= historySequence_ || !history_) {
      history_ = text;
      historySequence_ = built;
    }
    return text;
  }
  // The answers kept are all of one sample, one per key: at most one per
  // interface there is and one for the unknown names, together no larger
  // than the kept records.
  if (built > interfaceSequence_) {
    interfaceHistory_.clear();
    interfaceSequence_ = built;
  }
  if (built == interfaceSequence_) interfaceHistory_.insert_or_assign(key, text);
  return text;
}

SampleBoard& publishedSamples() {
  static SampleBoard board;
  return board;
}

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
  SharedSample published = encodeSample(sample, ++sequence_, views);
  const std::size_t records = published->Records;
  const SampleBoard::Withdrawn withdrawn = board_.publish(std::move(published));
  // Once per change of what the records are: the plain one and one for each
  // other interface the streams name (the unknown names counting as one).
  std::string shown = "(the selection";
  for (const InterfaceView& view : views.Views) {
    if (view.Plain) continue;
    shown += ", ";
    shown += view.Interface.empty() ? std::string("other names") : consoleText(view.Interface);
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
    if (!view.Plain)
      view.Sample = sampleOf(sample, rates, name, state::wifiStations.snapshot(name));
    views.Views.push_back(std::move(view));
  }
  if (shown.Other) {
    InterfaceView view{std::string(), !selectedCurrent, {}};
    if (!view.Plain) view.Sample = sampleOf(sample, rates, {}, {});
    views.Views.push_back(std::move(view));
  }
  return views;
}

Metrics takeSample(SamplerMemory& memory, std::chrono::steady_clock::time_point now) {
  const bool refresh = StreamWatch::anyOpen() || !memory.TempsRead ||
                       now - memory.TempsReadAt >= unwatchedTemperaturePeriod;
  Metrics sample = collectMetrics(memory.Rates, refresh, now);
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
// hands nothing to another worker; the streams' I/O thread is woken by the
// publish only while one waits. The wait is on the monotonic clock.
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

// When /metrics was last read, in steady_clock ticks since its epoch; 0:
// never.
std::atomic<std::int64_t> lastScrape{0};

}  // namespace

void startSampler(std::function<void()> afterTick) {
  auto memory = std::make_shared<SamplerMemory>();
  Sampler::Sources sources{
      [memory](std::chrono::steady_clock::time_point now) {
        // The busy percentage and the rates of the first sample count from here.
        (void)hoststats::readCPUPercent();
        primeRates(memory->Rates, now);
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

void noteScrape() {
  lastScrape.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
}

bool scrapedLately() {
  const std::int64_t at = lastScrape.load(std::memory_order_relaxed);
  if (at == 0) return false;
  const auto since = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  return since < scrapeWatches;
}

StreamWatch::StreamWatch() {
  openStreams.fetch_add(1, std::memory_order_relaxed);
}
StreamWatch::~StreamWatch() {
  openStreams.fetch_sub(1, std::memory_order_relaxed);
}
bool StreamWatch::anyOpen() {
  return openStreams.load(std::memory_order_relaxed) != 0;
}

}  // namespace cindra::service
