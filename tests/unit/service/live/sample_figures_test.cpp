// The description of the sample's figures against the JSON record: every
// member the record writes is described, either shown by a family of
// /metrics or listed with the reason it is not, and nothing else is.
#include "service/live/sample_figures.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/live/metrics.hpp"
#include "service/live/published_sample.hpp"
#include "service/live/samples.hpp"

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

// Every described figure; a figure described twice fails the test.
std::set<std::string> describedFigures() {
  std::set<std::string> figures;
  const auto add = [&figures](std::string_view figure) {
    if (figure.empty()) return;
    EXPECT_TRUE(figures.emplace(figure).second) << figure << " is described twice";
  };
  for (const Family* family : exposedFamilies)
    for (std::string_view figure : family->Shows) add(figure);
  for (const Unexposed& unexposed : unexposedFigures)
    for (std::string_view figure : unexposed.Figures) add(figure);
  return figures;
}

TEST(SampleFigures, EachFamilyShowsAFigureAndEachUnexposedOneSaysWhy) {
  std::set<std::string_view> names;
  for (const Family* family : exposedFamilies) {
    SCOPED_TRACE(family->Name);
    EXPECT_TRUE(names.insert(family->Name).second);
    EXPECT_FALSE(family->Shows[0].empty());
    EXPECT_FALSE(family->Help.empty());
    EXPECT_TRUE(family->Type == "counter" || family->Type == "gauge");
    // Counters are raw totals, named as Prometheus names them.
    EXPECT_EQ(family->Type == "counter", family->Name.ends_with("_total"));
  }
  for (const Unexposed& unexposed : unexposedFigures) {
    EXPECT_FALSE(unexposed.Why.empty());
    EXPECT_FALSE(unexposed.Figures[0].empty());
  }
  describedFigures();
}

// The record as the fullest stream gets it: its interface's stations with
// every figure, and the device list's generation last. A member the encoder
// gains that is not described fails here, and so does a description of a
// member it does not write.
TEST(SampleFigures, TheRecordWritesExactlyTheDescribedFigures) {
  Metrics sample = fixtures::sampleWith(12.5);
  SampleViews views;
  views.Current = {"wlan0"};
  views.Devices = 2;
  Metrics own = sample;
  own.Stations = StationLinks{{"02:00:00:00:00:01", fixtures::everyLinkFigure()}};
  views.Views = {{"wlan0", false, own}};
  const SharedSample published = encodeSample(sample, 1, views);
  ASSERT_TRUE(published->Failure.empty()) << published->Failure;
  const FramedRecord* record = published->recordFor("wlan0");
  ASSERT_NE(record, nullptr);
  std::set<std::string> written;
  for (const std::string& key : keysAt(record->record(), 1)) written.insert(key);
  for (const std::string& key : keysAt(record->record(), 3)) written.insert("stations." + key);
  EXPECT_EQ(written, describedFigures());
}

}  // namespace
}  // namespace cindra::service
