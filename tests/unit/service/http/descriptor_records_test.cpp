// When the accept loop makes descriptor records ahead, and how many.
#include "service/http/descriptor_records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace cindra::service {
namespace {

TEST(DescriptorRecords, ABatchAheadWhenTheOpenConnectionsComeNear) {
  DescriptorRecords records(1000);
  struct Step {
    std::size_t Open, Due;
  };
  const Step steps[] = {
      {0, 256},                // the first accept: a whole batch
      {1, 0},                  // within what was made
      {223, 0},                // 32 short of the 256 made: not yet
      {224, 256},              // within an eighth of a batch: the next, up to 480
      {300, 0},   {448, 256},  // up to 704
      {672, 256},              // up to 928
      {896, 104},              // as many as the cap leaves room for: up to 1000
  };
  for (const Step& step : steps) EXPECT_EQ(records.due(step.Open), step.Due) << step.Open;
}

TEST(DescriptorRecords, NoneOnceTheWholeCapHasRecords) {
  DescriptorRecords records(300);
  EXPECT_EQ(records.due(0), 256u);
  EXPECT_EQ(records.due(240), 60u);
  // Each accept near the cap would otherwise open and close up to an eighth
  // of a batch of sockets again, for records that are already there.
  for (std::size_t open : {270, 290, 299, 300, 301, 0}) EXPECT_EQ(records.due(open), 0u) << open;
}

TEST(DescriptorRecords, RefillCountsWhatItMakes) {
  boost::asio::io_context io;
  DescriptorRecords records(8);
  records.refill(io.get_executor(), 0);
  EXPECT_EQ(records.due(4), 0u);
}

}  // namespace
}  // namespace cindra::service
