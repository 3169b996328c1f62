/*
 * Keeps one named reader thread per kind of reading, made together on first use, and works out how
 * long a caller waits for each. SourceReading starts its work on the thread readerOf gives and
 * bounds the wait with budgetOf. The log lines come from both sides: tellStuck runs in the waiting
 * caller, afterReading and the constructor's first callback's Now belong to the reading side.
 */
#include "service/live/sources.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

#include "hoststats/hoststats.hpp"
#include "service/live/temperature_period.hpp"
#include "service/os/console_text.hpp"
#include "service/os/log.hpp"

namespace cindra::service {

namespace {

// One kind's thread and what its readings note (the file being read).
struct Source {
  // Members are initialised in the order they are declared, so Name and Now exist before Thread,
  // whose callbacks use them.
  explicit Source(const char* name)
      : Name(name),
        Thread([this] { hoststats::readingNowOfThisThread() = &Now; },
               [this](ReaderThread::Clock::duration took) { tellReturned(took); }) {}

  void tellReturned(ReaderThread::Clock::duration took) {
    // Cut to whole tenths, not rounded: 1270 ms gives 12, logged as "1.2 s".
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
    log(std::string(Name) + ":", "answered again after",
        std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s;",
        "back in the samples");
  }

  const char* Name;
  hoststats::ReadingNow Now;
  bool Refusing = false;  // the last reading refused a file; touched by Thread only
  ReaderThread Thread;
};

// The kind's value is the index, so the array must keep the order of SourceKind.
Source& sourceOf(SourceKind kind) {
  // Never destroyed: a stuck reading may still run on its thread while the
  // process ends.
  static const std::array<Source*, 5> sources = {new Source("Traffic counters"), new Source("CPU"),
                                                 new Source("Memory"), new Source("Disk"),
                                                 new Source("Temperatures")};
  return *sources[static_cast<std::size_t>(kind)];
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> parseReadingBudget(const char* value) {
  const std::string_view text = value == nullptr ? "" : value;
  if (text.empty()) return readingBudget;
  long long milliseconds = 0;
  // Five characters are enough for 10000 and keep the sum below from overflowing; "00200" passes
  // as 200, while "+200" is refused.
  const bool digits =
      text.size() <= 5 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (digits)
    for (char c : text) milliseconds = milliseconds * 10 + (c - '0');
  if (!digits || milliseconds < 1 || milliseconds > 10000)
    return std::unexpected(std::string(readingBudgetVariable) + " " + consoleText(text) +
                           " is no whole number of milliseconds from 1 to 10000; waiting " +
                           std::to_string(readingBudget.count()) + " ms");
  return std::chrono::milliseconds(milliseconds);
}

std::chrono::milliseconds readingBudgetInForce() {
  // The initialiser runs once even if several threads call first, so an unusable value is logged
  // once.
  static const std::chrono::milliseconds inForce = [] {
    auto budget = parseReadingBudget(std::getenv(std::string(readingBudgetVariable).c_str()));
    if (budget) return *budget;
    log(budget.error());
    return readingBudget;
  }();
  return inForce;
}

std::chrono::milliseconds budgetOf(SourceKind kind) {
  return kind == SourceKind::Temperatures ? temperatureWait() : readingBudgetInForce();
}

ReaderThread& readerOf(SourceKind kind) {
  return sourceOf(kind).Thread;
}

void tellStuck(SourceKind kind) {
  Source& source = sourceOf(kind);
  const std::string what = source.Now.what();
  log(std::string(source.Name) + ":",
      what.empty() ? std::string("still being read") : consoleText(what) + " still being read",
      "after", std::to_string(budgetOf(kind).count()),
      "ms; left out of the samples until it returns");
}

void afterReading(SourceKind kind) {
  Source& source = sourceOf(kind);
  const auto refusal = source.Now.takeRefusal();
  if (refusal && !source.Refusing)
    log(std::string(source.Name) + ":", "refused", consoleText(refusal->Path) + ":",
        refusal->Reason);
  // Set after each reading, so one without a refusal ends the episode: refused, refused, fine,
  // refused logs the first and the last.
  source.Refusing = refusal.has_value();
}

// Starts directly on the reader, so afterReading does not run for it.
void primeCPU() {
  (void)readerOf(SourceKind::CPU).start<bool>([] {
    hoststats::initialise();
    return true;
  });
}

}  // namespace cindra::service
