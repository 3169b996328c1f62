// The kept ring and its bounds, /history's array, and the wait of a stream
// for the next sample.
#include "service/live/sample_board.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_key.hpp"
#include "service/http/websocket_frame.hpp"
#include "service/live/metrics_json.hpp"
#include "service/live/published_sample.hpp"
#include "service/live/sample_board.hpp"
#include "service/live/samples.hpp"
#include "service/live/strongest_stations.hpp"
#include "service/routes/stream.hpp"

namespace cindra::service {
namespace {

using namespace std::chrono_literals;
using namespace cindra::service::fixtures;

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
// sensors whatever the machine calls them (here labels of 3,000 bytes, which
// make keys of the longest length).
TEST(SampleBoard, FiveMinutesOfTheLargestSamplesAreAllKept) {
  SampleBoard board;
  Metrics sample = sampleWith(12.34567, 0);
  for (int i = 0; i < 64; ++i) {
    const std::string label = std::string(3000, 'x') + std::to_string(1000000 + i);
    sample.Temps[text::boundedKey("nct6775_" + label)] = 41.123456789;
  }
  ASSERT_EQ(sample.Temps.size(), 64u);
  ASSERT_EQ(sample.Temps.begin()->first.size(), text::longestKey);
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

// The kept samples hold every view's record, under the same byte budget:
// with many large views (each with its stations' figures) fewer seconds
// are kept, never more bytes.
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
  // Each view's stations with every figure, at its longest.
  Metrics named = sample;
  named.Stations.emplace();
  const LinkRate rate{1234.5678901234567, "320MHz EHT-MCS 13 EHT-NSS 4 EHT-GI 0 EHT-RU-ALLOC 996"};
  constexpr std::uint64_t most = 18446744073709551615u;
  for (const auto& [address, signal] : stations)
    (*named.Stations)[address] = {signal, signal, rate, rate, most, most,
                                  most,   most,   most, most, most, most};
  SampleViews views;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "wlan" + std::to_string(i);
    views.Current.push_back(name);
    views.Views.push_back({name, false, named});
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
