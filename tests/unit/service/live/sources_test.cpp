/*
 * Checks how the text of the reading budget becomes a wait: a whole number in range is taken, an
 * unset or empty value gives readingBudget, and the other texts tried are refused with a message
 * that quotes them.
 */
#include "service/live/sources.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

using std::chrono::milliseconds;

TEST(ParseReadingBudget, WholeMillisecondsFromOneToTenThousand) {
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;  // none: refused
  } cases[] = {
      {nullptr, readingBudget},
      {"", readingBudget},
      {"1", milliseconds(1)},
      {"900", milliseconds(900)},
      {"10000", milliseconds(10000)},
      {"0", {}},
      {"10001", {}},
      {"99999999999", {}},
      {"-5", {}},
      {"200ms", {}},
      {" 200", {}},
      {"2.5", {}},
  };
  for (const Case& c : cases) {
    auto wait = parseReadingBudget(c.value);
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.wait) {
      ASSERT_TRUE(wait.has_value()) << wait.error();
      EXPECT_EQ(*wait, *c.wait);
    } else {
      ASSERT_FALSE(wait.has_value());
      // Appending c.value needs a non-null pointer: the null case expects a wait, so it never gets
      // here.
      EXPECT_EQ(wait.error(), std::string("CINDRA_READING_BUDGET ") + c.value +
                                  " is no whole number of milliseconds from 1 to 10000; "
                                  "waiting 200 ms");
    }
  }
}

}  // namespace
}  // namespace cindra::service
