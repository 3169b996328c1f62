// The lexical cleaning of a path.
#include "common/path.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"./", "."},         {"a//b", "a/b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(common::cleanPath(in), out) << in;
}

}  // namespace
}  // namespace cindra::service
