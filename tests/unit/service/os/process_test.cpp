// The texts of a captured run that ended other than with its output, the
// same from each platform's runner.
#include "service/os/process.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

TEST(EndedRunText, NamesTheProgramAndWhy) {
  struct Case {
    RunEnding Ending;
    std::string Expected;
  };
  const Case cases[] = {
      {RunEnding::TooLong, "exec: \"iw\": killed after 5000ms without exiting"},
      {RunEnding::TooLarge, "exec: \"iw\": killed after more than 4194304 bytes of output"},
      {RunEnding::Failed, "exec: \"iw\": read: input/output error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(endedRunText("iw", c.Ending, defaultRunTimeout, defaultOutputLimit,
                           "read: input/output error"),
              c.Expected);
}

}  // namespace
}  // namespace cindra::service
