// The description of the sample's figures against the JSON record: every
// member the record writes is a figure, in the figures' order, and every
// figure says where /metrics shows it or why it does not.
#include "service/live/sample_figures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/live/metrics.hpp"
#include "service/live/published_sample.hpp"

namespace cindra::service {
namespace {

// The keys of a compact JSON text at one depth of nesting (1: the record's
// own members), in the order written.
std::vector<std::string> keysAt(std::string_view text, int wanted) {
  std::vector<std::string> keys;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c != '"') continue;
    std::string token;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
      token.push_back(text[i]);
    }
    if (i + 1 < text.size() && text[i + 1] == ':' && depth == wanted) keys.push_back(token);
  }
  return keys;
}

template <class Figures>
std::vector<std::string> keysOf(const Figures& figures) {
  std::vector<std::string> keys;
  for (const Figure* figure : figures) keys.emplace_back(figure->Key);
  return keys;
}

// A station with every figure the dump can give.
StationLink everyFigure() {
  return {.Signal = -42,
          .SignalAverage = -43,
          .TransmitRate = LinkRate{866.7, "VHT-MCS 9"},
          .ReceiveRate = LinkRate{650, "VHT-MCS 7"},
          .ReceiveBytes = 1,
          .ReceivePackets = 2,
          .TransmitBytes = 3,
          .TransmitPackets = 4,
          .TransmitRetries = 5,
          .TransmitFailed = 6,
          .InactiveMilliseconds = 7,
          .ConnectedSeconds = 8};
}

TEST(SampleFigures, EachNamesItsFamilyOrWhyItHasNone) {
  std::vector<const Figure*> all(recordFigures.begin(), recordFigures.end());
  all.insert(all.end(), stationFigures.begin(), stationFigures.end());
  for (const Figure* figure : all) {
    SCOPED_TRACE(figure->Key);
    EXPECT_FALSE(figure->Key.empty());
    EXPECT_NE(figure->Exposed == nullptr, figure->Unexposed.empty());
    if (figure->Exposed) {
      EXPECT_TRUE(figure->Exposed->Type == "counter" || figure->Exposed->Type == "gauge");
      EXPECT_FALSE(figure->Exposed->Help.empty());
      // Counters are raw totals, named as Prometheus names them.
      if (figure->Exposed->Type == "counter") {
        EXPECT_TRUE(figure->Exposed->Name.ends_with("_total"));
      }
    }
  }
  const std::vector<std::string> record = keysOf(recordFigures);
  const std::vector<std::string> station = keysOf(stationFigures);
  EXPECT_EQ(std::set<std::string>(record.begin(), record.end()).size(), record.size());
  // A station's members are written in ascending order.
  EXPECT_TRUE(std::is_sorted(station.begin(), station.end()));
  EXPECT_EQ(std::set<std::string>(station.begin(), station.end()).size(), station.size());
}

// The record as the fullest stream gets it: its interface's stations with
// every figure, and the device list's generation last. A member the encoder
// gains that is no figure fails here.
TEST(SampleFigures, TheRecordWritesExactlyTheFigures) {
  Metrics sample;
  sample.Temps = {{"soc", 41}};
  sample.WiFiClients = {{"02:00:00:00:00:01", -42}};
  SampleViews views;
  views.Current = {"wlan0"};
  views.Devices = 2;
  Metrics own = sample;
  own.NetRx = 5;
  own.Stations = StationLinks{{"02:00:00:00:00:01", everyFigure()}};
  views.Views = {{"wlan0", false, own}};
  const SharedSample published = encodeSample(sample, 1, views);
  ASSERT_TRUE(published->Failure.empty()) << published->Failure;
  const FramedRecord* record = published->recordFor("wlan0");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(keysAt(record->record(), 1), keysOf(recordFigures));
  EXPECT_EQ(keysAt(record->record(), 3), keysOf(stationFigures));
}

}  // namespace
}  // namespace cindra::service
