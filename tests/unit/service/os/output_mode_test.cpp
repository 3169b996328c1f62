// CINDRA_MODE's values.
#include "service/os/output_mode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cindra::service {
namespace {

// A null pointer and an empty string both give Debug. Matching is case-sensitive, so "Release"
// fails with an error that repeats the value and lists the accepted ones.
TEST(Mode, Values) {
  EXPECT_EQ(parseMode(nullptr), Mode::Debug);
  EXPECT_EQ(parseMode(""), Mode::Debug);
  EXPECT_EQ(parseMode("debug"), Mode::Debug);
  EXPECT_EQ(parseMode("release"), Mode::Release);
  EXPECT_EQ(parseMode("test"), Mode::Test);
  auto bad = parseMode("Release");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("Release"), std::string::npos);
  EXPECT_NE(bad.error().find("debug release test"), std::string::npos);
}

}  // namespace
}  // namespace cindra::service
