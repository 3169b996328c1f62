#include "service/sampler.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "hoststats/hoststats.hpp"
#include "service/log.hpp"
#include "service/stream.hpp"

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

std::string_view PublishedSample::record() const {
  if (!SplitRecord.empty()) return SplitRecord;
  return std::string_view(Message).substr(RecordOffset, RecordLength);
}

std::size_t PublishedSample::footprint() const {
  return sizeof(PublishedSample) + Message.capacity() + SplitRecord.capacity() + Failure.capacity();
}

SharedSample encodeSample(const Metrics& sample, std::uint64_t sequence) {
  auto published = std::make_shared<PublishedSample>();
  published->Sequence = sequence;
  published->Timestamp = sample.Timestamp;
  auto encoded = encodeMetrics(sample);
  std::string payload;
  if (encoded) {
    payload = std::move(*encoded);
    payload.push_back('\n');
  } else {
    published->Failure = std::move(encoded.error());
  }
  const std::vector<std::string> frames = frameTextMessage(payload);
  std::size_t size = 0;
  for (const std::string& frame : frames) size += frame.size();
  published->Message.reserve(size);
  for (const std::string& frame : frames) published->Message += frame;
  if (!payload.empty()) {
    if (frames.size() == 1) {
      published->RecordOffset = frames.front().size() - payload.size();
      published->RecordLength = payload.size() - 1;
    } else {
      payload.pop_back();
      published->SplitRecord = std::move(payload);
    }
  }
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

std::shared_ptr<const std::string> SampleBoard::historyJSON() const {
  std::vector<SharedSample> samples;
  {
    std::lock_guard guard(lock_);
    const std::uint64_t newest = kept_.empty() ? 0 : kept_.back()->Sequence;
    if (history_ && historySequence_ == newest) return history_;
    samples.assign(kept_.begin(), kept_.end());
  }
  // Built outside the lock: it is the size of every kept record.
  std::size_t size = 2 + samples.size();
  for (const SharedSample& sample : samples) size += sample->record().size();
  auto text = std::make_shared<std::string>();
  text->reserve(size);
  text->push_back('[');
  for (const SharedSample& sample : samples) {
    if (text->size() > 1) text->push_back(',');
    text->append(sample->record());
  }
  text->push_back(']');
  std::lock_guard guard(lock_);
  const std::uint64_t built = samples.empty() ? 0 : samples.back()->Sequence;
  if (built >= historySequence_ || !history_) {
    history_ = text;
    historySequence_ = built;
  }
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
  const SampleBoard::Withdrawn withdrawn = board_.publish(encodeSample(sample, ++sequence_));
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
