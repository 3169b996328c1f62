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

}  // namespace cindra::service
