#include "throwing.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Functions that throw, outside an anonymous namespace so that the native
// build, which names frames by their exported symbols, can name them.
namespace cindra::service::throwing {

// The frame of the throwing function's caller in the stack of its throw:
// the address the throwing function returns to.
const void* callerFrame = nullptr;
int calls = 0;

[[gnu::noinline]] std::exception_ptr throwVia(void (*throwing)()) {
  try {
    throwing();
    ++calls;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The same as throwVia, for a second, different frame.
[[gnu::noinline]] std::exception_ptr throwElsewhere(void (*throwing)()) {
  try {
    throwing();
    calls += 2;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Lets the fault go on to its caller.
[[gnu::noinline]] void propagate(void (*throwing)()) {
  throwing();
  ++calls;
}

// Each throws from inside libstdc++ (the shared library in the native build).
[[gnu::noinline]] void readPastEnd() {
  callerFrame = __builtin_return_address(0);
  std::vector<int> values{40, 42};
  volatile std::size_t index = values.size();
  calls += values.at(index);
}

void* volatile kept = nullptr;

[[gnu::noinline]] void allocateTooMuch() {
  callerFrame = __builtin_return_address(0);
  // More than malloc ever grants.
  volatile std::size_t size = std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) + 1;
  kept = ::operator new(size);
  ::operator delete(kept);
}

[[gnu::noinline]] void parseNonNumber() {
  callerFrame = __builtin_return_address(0);
  calls += std::stoi(std::string("sensor"));
}

[[gnu::noinline]] void callEmptyFunction() {
  callerFrame = __builtin_return_address(0);
  std::function<void()> empty;
  empty();
}

// And one from the program's own code.
[[gnu::noinline]] void throwOwn() {
  callerFrame = __builtin_return_address(0);
  throw std::runtime_error("sensor table exploded");
}

}  // namespace cindra::service::throwing
