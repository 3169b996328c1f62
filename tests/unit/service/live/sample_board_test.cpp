// The kept ring and its bounds, /history's array, and the wait of a stream
// for the next sample.
#include "service/live/sample_board.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  // Back to 2008: the four not older than it (2008, 2009, 2010 and 5000) go.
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
  // With the figures of a few interfaces, the selected one's in the plain
  // record.
  SharedSample previous;
  for (std::uint64_t i = 1; i <= keptSamples + 5; ++i) {
    sample.Timestamp = 1766065501 + static_cast<std::int64_t>(i);
    sample.NetRx = 18446744073709551615ull - i;
    SampleViews views;
    views.Current = {"eth0", "lo", "wlan0"};
    views.Selected = "wlan0";
    views.PlainShowsSelected = true;
    views.Traffic = {{i, i, 1e15, 1e15}, {i, i, 0, 0}, {sample.NetRx, 0, 0, 0}};
    previous = encodeSample(sample, i, views, previous.get());
    board.publish(previous);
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

// One second of a table case: the interfaces there are, and those the
// streams name (the unknown names too, as "?").
struct Second {
  std::vector<std::string> Current;
  std::vector<std::string> Named;
  std::string Selected = {};  // the plain record's interface, if any
};

// The figures of `name` in second `at`: every interface's differ, and so
// does every second's.
InterfaceTraffic trafficAt(const std::string& name, int at) {
  const auto base = static_cast<std::uint64_t>(name.size() * 1000 + name.back());
  return InterfaceTraffic{base * 1000 + static_cast<std::uint64_t>(at), base + 7,
                          static_cast<double>(base * 10 + static_cast<std::uint64_t>(at)),
                          static_cast<double>(at)};
}

StationLinks stationsAt(const std::string& name, int at) {
  if (!name.starts_with("wlan")) return {};
  return {{"02:00:00:00:00:01",
           StationLink{.Signal = -40 - at / 2, .ConnectedSeconds = static_cast<std::uint64_t>(at)}},
          {"02:00:00:00:00:02",
           StationLink{.Signal = -67, .TransmitRate = LinkRate{866.7, "VHT-MCS 9"}}}};
}

// Second `at`'s sample as a stream naming `name` gets it ("?": an unknown
// name's, "": the plain record with none of the interfaces'); the plain
// record of a second whose selection is `name` without `stations`.
Metrics secondSample(int at, const std::string& name = {}, bool named = false) {
  Metrics sample = sampleWith(static_cast<double>(at));
  sample.Timestamp = 5000 + at;
  if (name.empty()) return sample;
  const InterfaceTraffic traffic = name == "?" ? InterfaceTraffic{} : trafficAt(name, at);
  sample.NetRx = traffic.Received;
  sample.NetTx = traffic.Sent;
  sample.NetRxRate = traffic.ReceiveRate;
  sample.NetTxRate = traffic.SendRate;
  const StationLinks stations = name == "?" ? StationLinks{} : stationsAt(name, at);
  sample.WiFiClients = signalsOf(stations);
  if (named) sample.Stations = stations;
  return sample;
}

std::string recordOf(const std::string& name, int at) {
  return withDevicesMember(secondSample(at, name, true));
}

// Publishes the seconds as the sampler does: every current interface's
// figures, a view for each name the streams name, the parts that stay the
// same shared with the sample before.
void publishSeconds(SampleBoard& board, const std::vector<Second>& seconds) {
  SharedSample previous;
  for (std::size_t at = 0; at < seconds.size(); ++at) {
    const int second = static_cast<int>(at);
    const std::string& selected = seconds[at].Selected;
    const Metrics sample = secondSample(second, selected);
    SampleViews views;
    views.Current = seconds[at].Current;
    views.Devices = 4;
    views.Selected = selected;
    views.PlainShowsSelected = !selected.empty();
    for (std::size_t place = 0; place < views.Current.size(); ++place) {
      const std::string& name = views.Current[place];
      views.Traffic.push_back(trafficAt(name, second));
      if (StationLinks stations = stationsAt(name, second); !stations.empty())
        views.Stations.push_back({static_cast<std::uint32_t>(place),
                                  std::make_shared<const StationLinks>(std::move(stations))});
    }
    for (const std::string& name : seconds[at].Named)
      views.Views.push_back(
          {name == "?" ? std::string() : name, name == selected, secondSample(second, name, true)});
    previous = encodeSample(sample, at + 1, views, previous.get());
    board.publish(previous);
  }
}

struct HistoryCase {
  const char* Name;
  std::vector<Second> Seconds;
  std::string Asked;
  // Each record of the answer: the second and whose it is ("?": the
  // unknown names').
  std::vector<std::pair<int, std::string>> Records;
};

class InterfaceHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(InterfaceHistory, AnswersTheRecordsItsStreamGotOrWouldHaveGot) {
  const HistoryCase& test = GetParam();
  SampleBoard board;
  publishSeconds(board, test.Seconds);
  std::string expected = "[";
  for (const auto& [at, whose] : test.Records) {
    if (expected.size() > 1) expected += ",";
    expected += recordOf(whose, at);
  }
  expected += "]";
  const auto answer = board.historyJSON(test.Asked);
  EXPECT_EQ(*answer, expected);
  // Built once for the newest sample, then shared.
  EXPECT_EQ(board.historyJSON(test.Asked), answer);
  // The plain history is the plain records, whatever the figures.
  std::string plain = "[";
  for (std::size_t at = 0; at < test.Seconds.size(); ++at) {
    if (plain.size() > 1) plain += ",";
    plain += *encodeMetrics(secondSample(static_cast<int>(at), test.Seconds[at].Selected));
  }
  EXPECT_EQ(*board.historyJSON(), plain + "]");
}

const std::vector<std::string> three = {"eth0", "lo", "wlan0"};
const std::vector<std::string> withUsb = {"eth0", "lo", "usb0", "wlan0"};

INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceHistory,
    ::testing::Values(
        HistoryCase{"NeverNamed",
                    {{three, {}}, {three, {}}, {three, {}}},
                    "eth0",
                    {{0, "eth0"}, {1, "eth0"}, {2, "eth0"}}},
        HistoryCase{"WirelessNeverNamedHasItsStations",
                    {{three, {}}, {three, {}}},
                    "wlan0",
                    {{0, "wlan0"}, {1, "wlan0"}}},
        HistoryCase{"NamedForASecondTheSameRecords",
                    {{three, {}}, {three, {"eth0", "wlan0"}}, {three, {}}},
                    "eth0",
                    {{0, "eth0"}, {1, "eth0"}, {2, "eth0"}}},
        HistoryCase{"SelectedFromThePlainRecord",
                    {{three, {}, "wlan0"}, {three, {"wlan0"}, "wlan0"}, {three, {}, "eth0"}},
                    "wlan0",
                    {{0, "wlan0"}, {1, "wlan0"}, {2, "wlan0"}}},
        HistoryCase{"SelectionElsewhere",
                    {{three, {}, "wlan0"}, {three, {}, "wlan0"}},
                    "eth0",
                    {{0, "eth0"}, {1, "eth0"}}},
        HistoryCase{"ComesLater",
                    {{three, {}}, {withUsb, {}}, {withUsb, {}}},
                    "usb0",
                    {{1, "usb0"}, {2, "usb0"}}},
        HistoryCase{"GoesWhileItsStreamStays",
                    {{withUsb, {"usb0"}}, {withUsb, {"usb0"}}, {three, {"?"}}, {three, {"?"}}},
                    "usb0",
                    {{0, "usb0"}, {1, "usb0"}, {2, "?"}, {3, "?"}}},
        HistoryCase{
            "GoesUnwatched", {{withUsb, {}}, {three, {"?"}}}, "usb0", {{0, "usb0"}, {1, "?"}}},
        HistoryCase{"ComesBackAfterAGap",
                    {{withUsb, {}}, {three, {}}, {withUsb, {}}},
                    "usb0",
                    {{0, "usb0"}, {2, "usb0"}}},
        HistoryCase{"MadeUpNameGetsTheUnknownRecords",
                    {{three, {}}, {three, {"?"}}, {three, {"?", "eth0"}}},
                    "made-up",
                    {{1, "?"}, {2, "?"}}},
        HistoryCase{"MadeUpNameNobodyStreams", {{three, {}}, {three, {}}}, "made-up", {}}),
    [](const ::testing::TestParamInfo<HistoryCase>& info) { return info.param.Name; });

TEST(SampleBoard, UnknownNamesShareOneAnswer) {
  SampleBoard board;
  publishSeconds(board, {{three, {"?"}}, {three, {"?"}}});
  const auto one = board.historyJSON("made-up");
  EXPECT_EQ(board.historyJSON("another-made-up"), one);
  EXPECT_EQ(*one, "[" + recordOf("?", 0) + "," + recordOf("?", 1) + "]");
}

// The answers kept for a sample take at most their budget; past it each
// request gets an answer of its own, as right as a kept one.
TEST(SampleBoard, AnswersKeptWithinTheirBudget) {
  const std::vector<Second> seconds = {{three, {}}, {three, {}}, {three, {}}};
  std::size_t one = 0;
  {
    SampleBoard measure;
    publishSeconds(measure, seconds);
    one = measure.historyJSON("eth0")->capacity();
  }
  // Room for one answer, not two.
  SampleBoard board(keptSamples, keptBytes, one + one / 2);
  publishSeconds(board, seconds);
  const auto eth0 = board.historyJSON("eth0");
  EXPECT_EQ(board.historyJSON("eth0"), eth0);
  const auto lo = board.historyJSON("lo");
  EXPECT_NE(board.historyJSON("lo"), lo);
  EXPECT_EQ(*board.historyJSON("lo"), *lo);
  EXPECT_EQ(*lo, "[" + recordOf("lo", 0) + "," + recordOf("lo", 1) + "," + recordOf("lo", 2) + "]");
}

// What the kept samples count: each its own bytes, and what consecutive
// samples share (the list of names, unchanged station lists) once, also
// after the oldest that counted it has gone.
TEST(SampleBoard, SharedFiguresCountOnce) {
  SampleBoard board(4);
  std::vector<Second> seconds(7, Second{three, {}});
  seconds[5].Current = withUsb;
  publishSeconds(board, seconds);
  const auto kept = board.kept();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0]->Current, kept[1]->Current);
  EXPECT_NE(kept[1]->Current, kept[2]->Current);
  // wlan0's stations change every other second.
  ASSERT_EQ(kept[0]->Stations.size(), 1u);
  std::size_t expected = kept[0]->footprint();
  for (std::size_t i = 1; i < kept.size(); ++i)
    expected += kept[i]->footprint() - kept[i]->sharedWith(*kept[i - 1]);
  EXPECT_EQ(board.keptFootprint(), expected);
  EXPECT_GT(kept[1]->sharedWith(*kept[0]), 0u);
}

// Many interfaces: every second keeps each one's figures, 32 bytes, and
// the budget keeps fewer seconds of every history, never more bytes.
TEST(SampleBoard, ManyInterfacesKeepFewerSecondsWithinTheBudget) {
  for (const std::size_t interfaces : {100, 800, 5000}) {
    SampleBoard board;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < interfaces; ++i)
      names.push_back("veth" + std::to_string(100000 + i));
    std::sort(names.begin(), names.end());
    SharedSample previous;
    Metrics sample = sampleWith(1, 8);
    for (std::uint64_t i = 1; i <= keptSamples; ++i) {
      sample.Timestamp = 1766065501 + static_cast<std::int64_t>(i);
      SampleViews views;
      views.Current = names;
      for (std::size_t n = 0; n < interfaces; ++n)
        views.Traffic.push_back(InterfaceTraffic{i * n, i, static_cast<double>(n), 0});
      previous = encodeSample(sample, i, views, previous.get());
      board.publish(previous);
    }
    const auto kept = board.kept();
    EXPECT_LE(board.keptFootprint(), keptBytes);
    EXPECT_EQ(kept.back()->Sequence, keptSamples);
    if (interfaces <= 100) {
      EXPECT_EQ(kept.size(), keptSamples);
    }
    if (interfaces >= 5000) {
      EXPECT_LT(kept.size(), keptSamples);
    }
    const std::size_t perSecond =
        kept.back()->footprint() - kept.back()->sharedWith(*kept[kept.size() - 2]);
    const std::size_t plainSample = encodeSample(sample, 1)->footprint();
    std::printf(
        "%zu interfaces: %zu bytes a second (%zu of them figures, %.1f an interface), "
        "%zu seconds kept in %zu bytes of %zu\n",
        interfaces, perSecond, perSecond - plainSample,
        static_cast<double>(perSecond - plainSample) / static_cast<double>(interfaces), kept.size(),
        board.keptFootprint(), keptBytes);
    // The newest second's record of any of them, made when asked.
    const auto answer = board.historyJSON(names[interfaces / 2]);
    EXPECT_EQ(std::count(answer->begin(), answer->end(), '{'),
              // record, temps, wifi_clients, stations
              static_cast<std::ptrdiff_t>(kept.size() * 4));
  }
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
  // Runs the coroutine until it waits: sample 1 taken, nothing newer yet.
  io.poll();
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1}));
  std::thread sampler([&] { board.publish(encodeSample(sampleWith(2), 2)); });
  sampler.join();
  io.run();  // returns only once the coroutine has finished
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace cindra::service
