// Functions that throw from inside libstdc++ and from the program's own code,
// for the tests of the throw stack and of the recovery stage, and how a frame
// shows in a stack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

namespace cindra::service::throwing {

// The frame of the throwing function's caller in the stack of its throw:
// the address the throwing function returns to.
extern const void* callerFrame;
extern int calls;

// Calls `throwing` and gives what it threw.
std::exception_ptr throwVia(void (*throwing)());
// The same as throwVia, for a second, different frame.
std::exception_ptr throwElsewhere(void (*throwing)());
// Lets the fault go on to its caller.
void propagate(void (*throwing)());

// Each throws from inside libstdc++ (the shared library in the native build).
void readPastEnd();
void allocateTooMuch();
void parseNonNumber();
void callEmptyFunction();
// And one from the program's own code.
void throwOwn();

// Only the native build has symbols to name frames by; the static builds
// show the module and the address.
#if defined(__linux__) && !defined(CINDRA_STATIC_RUNTIME)
inline constexpr bool framesNamed = true;
#else
inline constexpr bool framesNamed = false;
#endif

// A frame as the stack shows it.
inline std::string frameText(const void* frame) {
  auto address = reinterpret_cast<std::uintptr_t>(frame);
#ifdef __arm__
  address &= ~std::uintptr_t{1};  // a Thumb return address; the unwinder drops the bit
#endif
  char text[32];
  std::snprintf(text, sizeof text, "(0x%llx)", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace cindra::service::throwing
