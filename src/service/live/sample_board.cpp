#include "service/live/sample_board.hpp"

#include <algorithm>

namespace cindra::service {

SampleBoard::Withdrawn SampleBoard::publish(SharedSample sample) {
  std::vector<Waiter> waiting;
  Withdrawn withdrawn;
  {
    std::lock_guard guard(lock_);
    latest_ = sample;
    if (sample->Failure.empty()) {
      if (!kept_.empty() && kept_.back().Sample->Timestamp >= sample->Timestamp) {
        withdrawn.SteppedBack = kept_.back().Sample->Timestamp + 1 - sample->Timestamp;
      }
      while (!kept_.empty() && kept_.back().Sample->Timestamp >= sample->Timestamp) {
        keptFootprint_ -= kept_.back().Counted;
        kept_.pop_back();
        ++withdrawn.Count;
      }
      // What it shares with the newest kept sample is counted there already.
      std::size_t counted = sample->footprint();
      if (!kept_.empty()) counted -= sample->sharedWith(*kept_.back().Sample);
      keptFootprint_ += counted;
      kept_.push_back(Kept{sample, counted});
      while (!kept_.empty() && (kept_.size() > keep_ || keptFootprint_ > budget_)) {
        keptFootprint_ -= kept_.front().Counted;
        const SharedSample dropped = std::move(kept_.front().Sample);
        kept_.pop_front();
        // What the next one shared with it is its own to count now.
        if (!kept_.empty()) {
          const std::size_t shared = kept_.front().Sample->sharedWith(*dropped);
          kept_.front().Counted += shared;
          keptFootprint_ += shared;
        }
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
  std::vector<SharedSample> samples;
  samples.reserve(kept_.size());
  for (const Kept& kept : kept_) samples.push_back(kept.Sample);
  return samples;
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

// Whose records an answer for `interface` holds: its own while some kept
// sample has a record of it (a current interface, or one that has gone but
// whose seconds are still kept), else the unknown names' (the empty key).
std::string historyKey(const std::vector<SharedSample>& samples, std::string_view interface) {
  const bool known =
      std::any_of(samples.begin(), samples.end(),
                  [interface](const SharedSample& s) { return s->hasRecordOf(interface); });
  return known ? std::string(interface) : std::string();
}

// The record of the unknown names' view in `sample`, when a stream named one.
const FramedRecord* unknownRecord(const PublishedSample& sample) {
  if (sample.Interfaces.empty() || !sample.Interfaces.front().Interface.empty()) return nullptr;
  return &sample.Interfaces.front().Framed;
}

bool isCurrent(const PublishedSample& sample, std::string_view interface) {
  return sample.Current &&
         std::binary_search(sample.Current->begin(), sample.Current->end(), interface);
}

// The answer for `key`: for each kept second, its record when the sample
// has one; for a name that is no current interface now, the unknown names'
// record in the seconds it has none (what its stream was sent then).
std::shared_ptr<const std::string> interfaceAnswer(const std::vector<SharedSample>& samples,
                                                   const std::string& key) {
  const bool current = !key.empty() && !samples.empty() && isCurrent(*samples.back(), key);
  auto text = std::make_shared<std::string>();
  // About the size of the plain records: one allocation, seldom two.
  std::size_t estimate = 2;
  for (const SharedSample& sample : samples) estimate += sample->record().size() + 24;
  text->reserve(estimate);
  text->push_back('[');
  for (const SharedSample& sample : samples) {
    const std::size_t before = text->size();
    if (before > 1) text->push_back(',');
    if (sample->appendRecordOf(*text, key)) continue;
    if (!current) {
      if (const FramedRecord* unknown = unknownRecord(*sample)) {
        text->append(unknown->record());
        continue;
      }
    }
    text->resize(before);
  }
  text->push_back(']');
  text->shrink_to_fit();
  return text;
}

}  // namespace

std::shared_ptr<const std::string> SampleBoard::historyJSON(std::string_view interface) const {
  std::vector<SharedSample> samples;
  {
    std::lock_guard guard(lock_);
    const std::uint64_t newest = kept_.empty() ? 0 : kept_.back().Sample->Sequence;
    if (interface.empty()) {
      if (history_ && historySequence_ == newest) return history_;
    } else if (interfaceSequence_ == newest) {
      if (auto built = interfaceHistory_.find(interface); built != interfaceHistory_.end())
        return built->second;
    }
    samples.reserve(kept_.size());
    for (const Kept& kept : kept_) samples.push_back(kept.Sample);
  }
  // Built outside the lock: it is the size of every kept record.
  std::shared_ptr<const std::string> text;
  std::string key;
  if (interface.empty()) {
    std::vector<std::string_view> records;
    records.reserve(samples.size());
    for (const SharedSample& sample : samples) records.push_back(sample->record());
    text = joinRecords(records);
  } else {
    key = historyKey(samples, interface);
    if (key != interface) {
      // An unknown name: the answer every unknown name shares, if built.
      std::lock_guard guard(lock_);
      const std::uint64_t newest = kept_.empty() ? 0 : kept_.back().Sample->Sequence;
      if (auto built = interfaceHistory_.find(key);
          interfaceSequence_ == newest && built != interfaceHistory_.end())
        return built->second;
    }
    text = interfaceAnswer(samples, key);
  }
  const std::uint64_t built = samples.empty() ? 0 : samples.back()->Sequence;
  std::lock_guard guard(lock_);
  if (interface.empty()) {
    if (built >= historySequence_ || !history_) {
      history_ = text;
      historySequence_ = built;
    }
    return text;
  }
  // The answers kept are all of one sample, and take at most answerBudget_
  // together; past that an answer goes only to the request that asked.
  if (built > interfaceSequence_) {
    interfaceHistory_.clear();
    interfaceBytes_ = 0;
    interfaceSequence_ = built;
  }
  if (built != interfaceSequence_) return text;
  const auto keep = [&](const std::string& name) {
    if (interfaceHistory_.contains(name)) return;
    if (interfaceBytes_ + text->capacity() > answerBudget_) return;
    interfaceBytes_ += text->capacity();
    interfaceHistory_.emplace(name, text);
  };
  // An unknown name's answer is every unknown name's: one entry, under
  // the empty key, so that made-up names take no room.
  if (key.empty()) {
    if (auto shared = interfaceHistory_.find(std::string()); shared != interfaceHistory_.end())
      return shared->second;
    keep(std::string());
  } else {
    keep(key);
  }
  return text;
}

SampleBoard& publishedSamples() {
  static SampleBoard board;
  return board;
}

}  // namespace cindra::service
