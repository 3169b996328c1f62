// A sample encoded once: its record, each view's record and the frames of
// each message.
#include "service/live/published_sample.hpp"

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
#include "service/live/metrics_json.hpp"
#include "service/live/published_sample.hpp"
#include "service/live/sample_board.hpp"
#include "service/live/samples.hpp"
#include "service/live/strongest_stations.hpp"
#include "service/routes/stream_table.hpp"

namespace cindra::service {
namespace {

using namespace std::chrono_literals;
using namespace cindra::service::fixtures;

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

TEST(EncodeSample, EachViewHasItsRecord) {
  Metrics sample = sampleWith(3);
  sample.Timestamp = 1766065501;
  const SampleViews views = viewsOf(sample, false);
  const SharedSample published = encodeSample(sample, 9, views);
  EXPECT_EQ(published->Records, 3u);  // plain (wlan0's too), eth0, the unknown names'
  // The selected interface's view is the plain record with its stations.
  Metrics wlan0 = sample;
  wlan0.Stations = wlan0Stations();
  struct Case {
    std::string interface;
    std::string record;  // "" for none in this sample
  } cases[] = {
      {"", *encodeMetrics(sample)},
      {"wlan0", withDevicesMember(wlan0)},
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

}  // namespace
}  // namespace cindra::service
