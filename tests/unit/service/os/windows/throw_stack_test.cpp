// The stack of a throw in the static Windows build: module and offset.
#include "service/os/throw_stack.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace cindra::service {
namespace {

[[noreturn]] [[gnu::noinline]] void throwFromHere() {
  throw std::runtime_error("sensor");
}

TEST(ThrowStack, NamesModuleAndOffset) {
  std::string stack;
  try {
    throwFromHere();
  } catch (const std::exception&) {
    stack = service::throwStack(std::current_exception());
  }
  EXPECT_NE(stack.find("cindra_unit_tests.exe:0 (0x"), std::string::npos) << stack;
  EXPECT_NE(stack.find("\n\tcindra_unit_tests.exe+0x"), std::string::npos) << stack;
  EXPECT_TRUE(stack.ends_with("\n"));
}

}  // namespace
}  // namespace cindra::service
