// The one sampler: its ticks on a fake clock, what it publishes, the kept
// ring and its bounds, /history's array, and the wait of a stream for the
// next sample.
#include "service/live/sampler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "service/http/websocket_frame.hpp"
#include "service/routes/stream.hpp"

namespace cindra::service {
namespace {

using namespace std::chrono_literals;
using Steady = Sampler::SteadyClock;
using Wall = Sampler::WallClock;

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

// A sampler on two clocks that only the test moves: a monotonic one, and a
// wall clock that runs with it at a lead the test can step either way. Each
// Take may move both, as a slow sample would.
struct FakeSampler {
  Steady::time_point steady = Steady::time_point(5000s + 123ms);
  std::chrono::nanoseconds lead = 1'000'000'000s - 5000s + 177ms;  // wall 1000000000.300 at start
  int primes = 0;
  int takes = 0;
  std::chrono::milliseconds takeLasts = 0ms;
  std::vector<Steady::time_point> readAt;
  SampleBoard board;
  Sampler sampler{board,
                  {[this](Steady::time_point at) {
                     ++primes;
                     readAt.push_back(at);
                   },
                   [this](Steady::time_point at) {
                     ++takes;
                     readAt.push_back(at);
                     steady += takeLasts;
                     return sampleWith(takes);
                   },
                   {}},
                  {[this] { return steady; }, [this] { return wall(); }}};

  Wall::time_point wall() const {
    return Wall::time_point(
        std::chrono::duration_cast<Wall::duration>(steady.time_since_epoch() + lead));
  }
  // Where the wall clock will be at a monotonic time.
  Wall::time_point wallAt(Steady::time_point at) const {
    return Wall::time_point(
        std::chrono::duration_cast<Wall::duration>(at.time_since_epoch() + lead));
  }
  // Waits (on the monotonic clock) for `due` and runs that tick.
  Steady::time_point runTick(Steady::time_point due) {
    EXPECT_GT(due, steady);
    steady = due;
    return sampler.tick();
  }
  std::int64_t newestTs() const { return board.newerThan(0)->Timestamp; }
  std::int64_t wallSecond() const {
    return std::chrono::floor<std::chrono::seconds>(wall()).time_since_epoch().count();
  }
};

// The wall clock's reading at a tick: a whole second and tickAfterSecond.
std::chrono::nanoseconds pastTheSecond(Wall::time_point wall) {
  return wall - std::chrono::floor<std::chrono::seconds>(wall);
}

TEST(Sampler, PrimesAtTheFirstTickAndPublishesEverySecondAfter) {
  FakeSampler fake;
  Steady::time_point due = fake.sampler.nextTick();
  // Wall 1000000000.300: the first tick is at 1000000001.020, 0.72 s on.
  EXPECT_EQ(due - fake.steady, 720ms);
  due = fake.runTick(due);
  EXPECT_EQ(fake.primes, 1);
  EXPECT_EQ(fake.takes, 0);
  EXPECT_EQ(fake.board.newerThan(0), nullptr);  // nothing before a whole second is covered
  for (std::int64_t second = 1000000002; second < 1000000005; ++second) {
    EXPECT_EQ(pastTheSecond(fake.wallAt(due)), tickAfterSecond);
    const Steady::time_point next = fake.runTick(due);
    EXPECT_EQ(next - due, 1s);
    due = next;
    const SharedSample latest = fake.board.newerThan(0);
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->Timestamp, second);
    EXPECT_EQ(latest->Sequence, static_cast<std::uint64_t>(second - 1000000001));
  }
  EXPECT_EQ(fake.primes, 1);
  EXPECT_EQ(fake.takes, 3);
  // Every reading is told the monotonic time it was taken at.
  for (std::size_t i = 1; i < fake.readAt.size(); ++i)
    EXPECT_EQ(fake.readAt[i] - fake.readAt[i - 1], 1s);
}

TEST(Sampler, ASlowSampleDropsTheTicksItOverran) {
  FakeSampler fake;
  Steady::time_point due = fake.runTick(fake.sampler.nextTick());
  fake.takeLasts = 1500ms;
  const Steady::time_point taken = due;
  // Taken in second 1000000002, done 1.5 s later: the next tick is 1000000004's,
  // not 1000000003's at once.
  due = fake.runTick(due);
  EXPECT_EQ(due - taken, 2s);
  EXPECT_EQ(fake.newestTs(), 1000000002);
  fake.takeLasts = 0ms;
  fake.runTick(due);
  EXPECT_EQ(fake.newestTs(), 1000000004);
  EXPECT_EQ(fake.board.kept().size(), 2u);
}

// SIGSTOP for 5 s, then SIGCONT: the timer fires late, once; the sample is
// of now, and the next tick is a second's phase on, not five at once.
TEST(Sampler, AStoppedProcessResumesWithOneSampleOfNow) {
  FakeSampler fake;
  Steady::time_point due = fake.runTick(fake.sampler.nextTick());
  due = fake.runTick(due);
  fake.steady = due + 5s + 300ms;  // stopped past five ticks
  const Steady::time_point next = fake.sampler.tick();
  EXPECT_EQ(fake.newestTs(), 1000000008);
  EXPECT_EQ(next - fake.steady, 700ms);
  EXPECT_EQ(fake.board.kept().size(), 2u);
  fake.runTick(next);
  EXPECT_EQ(fake.newestTs(), 1000000009);
}

// The wall clock stepped between two ticks, either way, by any amount: the
// next tick still comes within a second of monotonic time, its ts is the
// wall clock's second, the ticks after it fall just after the wall clock's
// seconds again, and the kept samples stay in the order taken.
TEST(Sampler, AStepOfTheWallClockNeverFreezesNorBurstsTheTicks) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    nanoseconds step;
    std::size_t keptAfter;  // of the five samples before and the two after
  };
  const Case cases[] = {
      {"back 10 ms", -10ms, 7},
      {"back 0.3 s", -300ms, 6},
      {"back 1 s", -1s, 6},
      {"back 5 s", -5s, 2},
      {"back 1 h", -1h, 2},
      {"back 10 years", -hours(24 * 3653), 2},
      {"forward 10 ms", 10ms, 7},
      {"forward 0.6 s", 600ms, 7},
      {"forward 5 s", 5s, 7},
      {"forward 1 h", 1h, 7},
      {"forward 10 years", hours(24 * 3653), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSampler fake;
    Steady::time_point due = fake.runTick(fake.sampler.nextTick());
    for (int i = 0; i < 5; ++i) due = fake.runTick(due);
    // Half way to the next tick, the clock is set.
    fake.steady += 500ms;
    fake.lead += c.step;
    // The tick that was due comes on time on the monotonic clock; the one
    // after it is set on the stepped wall clock's seconds.
    const Steady::time_point afterStep = fake.runTick(due);
    EXPECT_EQ(fake.newestTs(), fake.wallSecond());
    EXPECT_GT(afterStep - fake.steady, 0s);
    EXPECT_LE(afterStep - fake.steady, 1s + tickAfterSecond);
    if (abs(c.step) > phaseTolerance) {
      EXPECT_EQ(pastTheSecond(fake.wallAt(afterStep)), tickAfterSecond);
    }
    const Steady::time_point next = fake.runTick(afterStep);
    EXPECT_EQ(next - afterStep, 1s);
    EXPECT_EQ(fake.newestTs(), fake.wallSecond());
    const auto kept = fake.board.kept();
    EXPECT_EQ(kept.size(), c.keptAfter);
    for (std::size_t i = 1; i < kept.size(); ++i)
      EXPECT_LT(kept[i - 1]->Timestamp, kept[i]->Timestamp);
  }
}

// NTP slews the clock a little at a time: the ticks keep their phase until
// the drift passes the tolerance, and are then set on the wall clock again.
TEST(Sampler, DriftWithinTheToleranceKeepsThePhase) {
  FakeSampler fake;
  Steady::time_point due = fake.runTick(fake.sampler.nextTick());
  fake.lead += phaseTolerance - 1ms;
  Steady::time_point next = fake.runTick(due);
  EXPECT_EQ(next - due, 1s);
  fake.lead += 2ms;
  due = next;
  next = fake.runTick(due);
  EXPECT_EQ(next - due, 1s - phaseTolerance - 1ms);
  EXPECT_EQ(pastTheSecond(fake.wallAt(next)), tickAfterSecond);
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

TEST(SampleBoard, AnEarlierTsWithdrawsTheKeptSamplesNotOlderThanIt) {
  SampleBoard board;
  auto publishAt = [&](std::int64_t ts, std::uint64_t sequence) {
    Metrics sample = sampleWith(1);
    sample.Timestamp = ts;
    return board.publish(encodeSample(sample, sequence));
  };
  for (std::uint64_t i = 1; i <= 10; ++i) {
    const auto withdrawn = publishAt(2000 + static_cast<std::int64_t>(i), i);
    EXPECT_EQ(withdrawn.Count, 0u);
  }
  // A forward step keeps them all: a gap in ts.
  EXPECT_EQ(publishAt(5000, 11).Count, 0u);
  // Back past three of them (2008, 2009, 2010 and 5000 are not older).
  const auto withdrawn = publishAt(2008, 12);
  EXPECT_EQ(withdrawn.Count, 4u);
  EXPECT_EQ(withdrawn.SteppedBack, 2993);
  std::vector<std::int64_t> stamps;
  for (const SharedSample& sample : board.kept()) stamps.push_back(sample->Timestamp);
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008}));
  std::size_t sum = 0;
  for (const auto& sample : board.kept()) sum += sample->footprint();
  EXPECT_EQ(board.keptFootprint(), sum);
  // The stream goes on: the newest is the one published last.
  EXPECT_EQ(board.newerThan(11)->Sequence, 12u);
  // The same ts again (a step back of less than a second) replaces it.
  const auto again = publishAt(2008, 13);
  EXPECT_EQ(again.Count, 1u);
  EXPECT_EQ(again.SteppedBack, 1);
  EXPECT_EQ(board.kept().size(), 8u);
}

// Five minutes of the largest samples the service makes fit the budget:
// the most stations a sample holds, each of the longest signal, and 64
// sensors with long names.
TEST(SampleBoard, FiveMinutesOfTheLargestSamplesAreAllKept) {
  SampleBoard board;
  Metrics sample = sampleWith(12.34567, 0);
  for (int i = 0; i < 64; ++i) {
    sample.Temps["sensor_with_a_long_name_" + std::to_string(1000000 + i)] = 41.123456789;
  }
  WiFiClients stations;
  for (int i = 0; i < 1000; ++i) {
    char address[18];
    std::snprintf(address, sizeof address, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    stations[address] = -100 - i;
  }
  sample.WiFiClients = strongestStations(stations);
  ASSERT_EQ(sample.WiFiClients.size(), maxSampleStations);
  for (std::uint64_t i = 1; i <= keptSamples + 5; ++i) {
    sample.Timestamp = 1766065501 + static_cast<std::int64_t>(i);
    sample.NetRx = 18446744073709551615ull - i;
    board.publish(encodeSample(sample, i));
  }
  EXPECT_EQ(board.kept().size(), keptSamples);
  EXPECT_LE(board.keptFootprint(), keptBytes);
  std::printf("300 of the largest samples keep %zu bytes of %zu\n", board.keptFootprint(),
              keptBytes);
}

TEST(SampleBoard, LargeSamplesAreBoundByBytes) {
  SampleBoard board(keptSamples, 64 * 1024);
  Metrics sample = sampleWith(1, 200);
  for (std::uint64_t i = 1; i <= 100; ++i) {
    sample.Timestamp = 1000 + static_cast<std::int64_t>(i);
    board.publish(encodeSample(sample, i));
  }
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
  EXPECT_EQ(broken->Plain.Message, std::string("\x81\x00", 2));  // one empty text message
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
    EXPECT_EQ(published->Plain.Message, frames) << sensors;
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
  Metrics fifth = sampleWith(9);
  fifth.Timestamp = 2005;
  board.publish(encodeSample(fifth, 5));
  EXPECT_NE(board.historyJSON(), history);
  EXPECT_TRUE(board.historyJSON()->starts_with("[" + records[2] + ","));
}

// Views: each interface a stream names gets its own record with the list's
// generation as the last member; the selected one's reuses the plain
// record's encoding, and every name that is no current interface gets the
// one unknown record.
SampleViews viewsOf(const Metrics& sample, bool unknownIsPlain) {
  SampleViews views;
  views.Current = {"eth0", "lo", "wlan0"};
  views.Devices = 4;
  Metrics eth0 = sample;
  eth0.NetRxRate = 777;
  eth0.WiFiClients.clear();
  Metrics unknown = sample;
  unknown.NetRx = unknown.NetTx = 0;
  unknown.NetRxRate = unknown.NetTxRate = 0;
  unknown.WiFiClients.clear();
  views.Views = {{"wlan0", true, {}}, {"eth0", false, eth0}, {"", unknownIsPlain, unknown}};
  return views;
}

std::string withDevicesMember(const Metrics& sample) {
  Metrics copy = sample;
  copy.Devices = 4;
  return *encodeMetrics(copy);
}

TEST(EncodeSample, EachViewHasItsRecord) {
  Metrics sample = sampleWith(3);
  sample.Timestamp = 1766065501;
  const SampleViews views = viewsOf(sample, false);
  const SharedSample published = encodeSample(sample, 9, views);
  EXPECT_EQ(published->Records, 3u);  // plain (wlan0's too), eth0, the unknown names'
  struct Case {
    std::string interface;
    std::string record;  // "" for none in this sample
  } cases[] = {
      {"", *encodeMetrics(sample)},
      {"wlan0", withDevicesMember(sample)},
      {"eth0", withDevicesMember(views.Views[1].Sample)},
      {"no-such", withDevicesMember(views.Views[2].Sample)},
      {std::string("\0", 1), withDevicesMember(views.Views[2].Sample)},
      {"lo", ""},  // current, but named by no stream when it was taken
  };
  for (const Case& c : cases) {
    const FramedRecord* framed = published->recordFor(c.interface);
    if (c.record.empty()) {
      EXPECT_EQ(framed, nullptr) << c.interface;
      EXPECT_TRUE(messageFor(*published, c.interface).empty());
      continue;
    }
    ASSERT_NE(framed, nullptr) << c.interface;
    EXPECT_EQ(framed->record(), c.record) << c.interface;
    std::string frames;
    for (const std::string& frame : frameTextMessage(c.record + "\n")) frames += frame;
    EXPECT_EQ(messageFor(*published, c.interface), frames) << c.interface;
  }
  // An unknown selection: the unknown names' record is the plain one's.
  EXPECT_EQ(encodeSample(sample, 10, viewsOf(sample, true))->Records, 2u);
}

// The kept samples hold every view's record, under the same byte budget:
// with many large views fewer seconds are kept, never more bytes.
TEST(SampleBoard, ViewsAreKeptWithinTheByteBudget) {
  SampleBoard board;
  Metrics sample = sampleWith(12.34567, 64);
  WiFiClients stations;
  for (int i = 0; i < static_cast<int>(maxSampleStations); ++i) {
    char address[24];
    std::snprintf(address, sizeof address, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    stations[address] = -100 - i;
  }
  sample.WiFiClients = stations;
  SampleViews views;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "wlan" + std::to_string(i);
    views.Current.push_back(name);
    views.Views.push_back({name, false, sample});
  }
  for (std::uint64_t i = 1; i <= keptSamples; ++i) {
    sample.Timestamp = 1766065501 + static_cast<std::int64_t>(i);
    for (InterfaceView& view : views.Views) view.Sample.Timestamp = sample.Timestamp;
    board.publish(encodeSample(sample, i, views));
  }
  const auto kept = board.kept();
  EXPECT_LT(kept.size(), keptSamples);
  EXPECT_EQ(kept.back()->Sequence, keptSamples);
  EXPECT_LE(board.keptFootprint(), keptBytes);
  std::printf("9 records of the largest a second: %zu samples keep %zu bytes of %zu\n", kept.size(),
              board.keptFootprint(), keptBytes);
}

TEST(SampleBoard, HistoryOfAnInterfaceIsTheRecordsItsStreamGot) {
  SampleBoard board;
  std::vector<std::string> eth0, unknown;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    Metrics sample = sampleWith(static_cast<double>(i));
    sample.Timestamp = 3000 + static_cast<std::int64_t>(i);
    SampleViews views = viewsOf(sample, false);
    if (i == 1) views.Views.erase(views.Views.begin() + 1);  // eth0 not named yet
    for (InterfaceView& view : views.Views) view.Sample.Timestamp = sample.Timestamp;
    if (i > 1) eth0.push_back(withDevicesMember(views.Views[1].Sample));
    unknown.push_back(withDevicesMember(views.Views.back().Sample));
    board.publish(encodeSample(sample, i, views));
  }
  EXPECT_EQ(*board.historyJSON("eth0"), "[" + eth0[0] + "," + eth0[1] + "]");
  const auto other = board.historyJSON("made-up");
  EXPECT_EQ(*other, "[" + unknown[0] + "," + unknown[1] + "," + unknown[2] + "]");
  // Every unknown name shares the one answer; a current interface no stream
  // names has none of its own records.
  EXPECT_EQ(board.historyJSON("another-made-up"), other);
  EXPECT_EQ(*board.historyJSON("lo"), "[]");
  // The selected interface's seconds are there without a stream naming it:
  // the plain records.
  std::vector<std::string> selected;
  for (std::uint64_t i = 4; i <= 5; ++i) {
    Metrics sample = sampleWith(static_cast<double>(i));
    sample.Timestamp = 3000 + static_cast<std::int64_t>(i);
    SampleViews views;
    views.Current = {"eth0", "lo", "wlan0"};
    views.Selected = "lo";
    selected.push_back(*encodeMetrics(sample));
    board.publish(encodeSample(sample, i, views));
  }
  EXPECT_EQ(*board.historyJSON("lo"), "[" + selected[0] + "," + selected[1] + "]");
  EXPECT_EQ(board.historyJSON("eth0"), board.historyJSON("eth0"));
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
