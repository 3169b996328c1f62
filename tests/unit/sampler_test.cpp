// The one sampler: its ticks on a fake clock, what it publishes, the kept
// ring and its bounds, /history's array, and the wait of a stream for the
// next sample.
#include "service/sampler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <thread>

#include "service/stream.hpp"

namespace cindra::service {
namespace {

using namespace std::chrono_literals;
using Clock = Sampler::Clock;

Clock::time_point at(std::chrono::milliseconds sinceEpoch) {
  return Clock::time_point(sinceEpoch);
}

Metrics sampleWith(double cpu, std::size_t sensors = 2) {
  Metrics sample;
  sample.CPUPercent = cpu;
  sample.RAMTotal = 8000000ull * 1024;
  sample.RAMUsed = 3900000ull * 1024;
  sample.RAMPercent = 48.75;
  for (std::size_t i = 0; i < sensors; ++i)
    sample.Temps["coretemp_core_" + std::to_string(i)] = 40.5 + static_cast<double>(i);
  sample.NetRx = 123456789;
  sample.NetRxRate = 1000000;
  sample.WiFiClients = {{"02:00:00:00:00:01", -42}, {"02:00:00:00:00:02", -67}};
  return sample;
}

// A sampler on a clock that only the test moves; each Take may move it too,
// as a slow sample would.
struct FakeSampler {
  Clock::time_point now = at(1000300ms);
  int primes = 0;
  int takes = 0;
  std::chrono::milliseconds takeLasts = 0ms;
  SampleBoard board;
  Sampler sampler{board,
                  {[this] { ++primes; },
                   [this] {
                     ++takes;
                     now += takeLasts;
                     return sampleWith(takes);
                   }},
                  [this] { return now; }};
};

TEST(Sampler, PrimesAtTheFirstTickAndPublishesEverySecondAfter) {
  FakeSampler fake;
  EXPECT_EQ(Sampler::nextTick(fake.now), at(1001000ms) + tickAfterSecond);

  fake.now = at(1001005ms);
  EXPECT_EQ(fake.sampler.tick(), at(1002005ms));
  EXPECT_EQ(fake.primes, 1);
  EXPECT_EQ(fake.takes, 0);
  EXPECT_EQ(fake.board.newerThan(0), nullptr);  // nothing before a whole second is covered

  for (std::int64_t second = 1002; second < 1005; ++second) {
    fake.now = at(std::chrono::seconds(second) + tickAfterSecond);
    EXPECT_EQ(fake.sampler.tick(), at(std::chrono::seconds(second + 1) + tickAfterSecond));
    const SharedSample latest = fake.board.newerThan(0);
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->Timestamp, second);
    EXPECT_EQ(latest->Sequence, static_cast<std::uint64_t>(second - 1001));
  }
  EXPECT_EQ(fake.primes, 1);
  EXPECT_EQ(fake.takes, 3);
}

TEST(Sampler, ASlowSampleDropsTheTicksItOverran) {
  FakeSampler fake;
  fake.now = at(1001005ms);
  fake.sampler.tick();
  fake.now = at(1002005ms);
  fake.takeLasts = 1500ms;
  // Taken in second 1002, done at 1003.505: the next tick is 1004's, not
  // 1003's at once.
  EXPECT_EQ(fake.sampler.tick(), at(1004005ms));
  EXPECT_EQ(fake.board.newerThan(0)->Timestamp, 1002);
  fake.takeLasts = 0ms;
  fake.now = at(1004005ms);
  fake.sampler.tick();
  EXPECT_EQ(fake.board.newerThan(0)->Timestamp, 1004);
  EXPECT_EQ(fake.board.kept().size(), 2u);
}

TEST(Sampler, TimestampsNeverRepeatNorGoBack) {
  FakeSampler fake;
  fake.now = at(1001005ms);
  fake.sampler.tick();
  fake.now = at(1002005ms);
  fake.sampler.tick();
  // A tick a little early (the clock was set) and one after the clock went
  // back a minute: each still one second on.
  fake.now = at(1002900ms);
  EXPECT_EQ(fake.sampler.tick(), at(1003005ms));
  EXPECT_EQ(fake.board.newerThan(0)->Timestamp, 1003);
  fake.now = at(943005ms);
  EXPECT_EQ(fake.sampler.tick(), at(944005ms));
  EXPECT_EQ(fake.board.newerThan(0)->Timestamp, 1004);
  fake.now = at(944005ms);
  fake.sampler.tick();
  EXPECT_EQ(fake.board.newerThan(0)->Timestamp, 1005);
}

TEST(SampleBoard, NewerThanGivesTheNewestOnceItIsNewer) {
  SampleBoard board;
  EXPECT_EQ(board.newerThan(0), nullptr);
  auto first = encodeSample(sampleWith(1), 1);
  board.publish(first);
  EXPECT_EQ(board.newerThan(0), first);
  EXPECT_EQ(board.newerThan(1), nullptr);  // a stream that sent it waits
  auto second = encodeSample(sampleWith(2), 2);
  auto third = encodeSample(sampleWith(3), 3);
  board.publish(second);
  board.publish(third);
  // A stream that sent the first skips to the newest.
  EXPECT_EQ(board.newerThan(1), third);
}

TEST(SampleBoard, KeepsTheLast300Samples) {
  SampleBoard board;
  for (std::uint64_t i = 1; i <= 310; ++i) {
    Metrics sample = sampleWith(static_cast<double>(i), 4);
    sample.Timestamp = 1000 + static_cast<std::int64_t>(i);
    board.publish(encodeSample(sample, i));
  }
  const auto kept = board.kept();
  ASSERT_EQ(kept.size(), keptSamples);
  EXPECT_EQ(kept.front()->Sequence, 11u);
  EXPECT_EQ(kept.back()->Sequence, 310u);
  // Five minutes of samples of this size fit the byte budget with room.
  EXPECT_LE(board.keptFootprint(), keptBytes);
  std::size_t sum = 0;
  for (const auto& sample : kept) sum += sample->footprint();
  EXPECT_EQ(board.keptFootprint(), sum);
}

TEST(SampleBoard, LargeSamplesAreBoundByBytes) {
  SampleBoard board(keptSamples, 64 * 1024);
  for (std::uint64_t i = 1; i <= 100; ++i) board.publish(encodeSample(sampleWith(1, 200), i));
  const auto kept = board.kept();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 100u);
  EXPECT_EQ(kept.back()->Sequence, 100u);
  EXPECT_LE(board.keptFootprint(), 64u * 1024);
  EXPECT_GT(board.keptFootprint() + kept.front()->footprint(), 64u * 1024);
}

TEST(SampleBoard, ASampleThatCannotBeEncodedIsSentButNotKept) {
  SampleBoard board;
  board.publish(encodeSample(sampleWith(1), 1));
  const SharedSample broken = encodeSample(sampleWith(std::numeric_limits<double>::quiet_NaN()), 2);
  EXPECT_EQ(broken->Failure, "json: unsupported value: NaN");
  EXPECT_EQ(broken->Message, std::string("\x81\x00", 2));  // one empty text message
  board.publish(broken);
  EXPECT_EQ(board.newerThan(1), broken);
  ASSERT_EQ(board.kept().size(), 1u);
  EXPECT_EQ(board.kept().front()->Sequence, 1u);
}

TEST(EncodeSample, TheMessageIsTheFramesOfTheRecordAndALineFeed) {
  for (std::size_t sensors : {2u, 150u, 400u}) {  // one frame, cut into frames, beyond 8192
    Metrics sample = sampleWith(12.5, sensors);
    sample.Timestamp = 1766065501;
    const std::string record = *encodeMetrics(sample);
    const SharedSample published = encodeSample(sample, 7);
    EXPECT_EQ(published->Sequence, 7u);
    EXPECT_EQ(published->Timestamp, 1766065501);
    EXPECT_EQ(published->record(), record) << sensors;
    std::string frames;
    for (const std::string& frame : frameTextMessage(record + "\n")) frames += frame;
    EXPECT_EQ(published->Message, frames) << sensors;
  }
}

TEST(SampleBoard, HistoryIsTheKeptRecordsOldestFirst) {
  SampleBoard board(3);
  EXPECT_EQ(*board.historyJSON(), "[]");
  std::vector<std::string> records;
  for (std::uint64_t i = 1; i <= 4; ++i) {
    Metrics sample = sampleWith(static_cast<double>(i));
    sample.Timestamp = 2000 + static_cast<std::int64_t>(i);
    records.push_back(*encodeMetrics(sample));
    board.publish(encodeSample(sample, i));
  }
  const auto history = board.historyJSON();
  EXPECT_EQ(*history, "[" + records[1] + "," + records[2] + "," + records[3] + "]");
  // Built once per published sample, and shared by the answers that send it.
  EXPECT_EQ(board.historyJSON(), history);
  board.publish(encodeSample(sampleWith(9), 5));
  EXPECT_NE(board.historyJSON(), history);
  EXPECT_TRUE(board.historyJSON()->starts_with("[" + records[2] + ","));
}

// A stream that finds nothing newer waits, on its own executor, until the
// sampler (another thread) publishes.
TEST(SampleBoard, AWaitingReaderGetsTheNextPublishedSample) {
  namespace asio = boost::asio;
  SampleBoard board;
  board.publish(encodeSample(sampleWith(1), 1));
  asio::io_context io;
  std::vector<std::uint64_t> got;
  std::thread::id resumedOn;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Already newer: completes at once.
        got.push_back((co_await board.asyncNewerThan(0, asio::use_awaitable))->Sequence);
        // Not yet: completes when sample 2 is published.
        got.push_back((co_await board.asyncNewerThan(1, asio::use_awaitable))->Sequence);
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  std::thread sampler([&] {
    std::this_thread::sleep_for(50ms);
    board.publish(encodeSample(sampleWith(2), 2));
  });
  io.run();  // returns only once the coroutine has finished
  sampler.join();
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace cindra::service
