// The stack of each throw, kept for throws inside the library, and the
// stack of the current call.
#include "service/os/throw_stack.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "throwing.hpp"

namespace cindra::service {
namespace {

using namespace throwing;

// Their allocators end the process instead of throwing std::bad_alloc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool allocatorThrows = false;
#else
constexpr bool allocatorThrows = true;
#endif

// One way to throw, with what the fault and its stack must then show. Throwing is a plain function
// pointer, so a row can also be recognised by comparing it, as the test does for allocateTooMuch.
struct LibraryThrow {
  const char* Name;
  void (*Throwing)();
  const std::type_info& Type;
  // Whether a libstdc++ frame must appear in the stack. It is false for a throw statement in the
  // test's own code, and checked only where frames have names.
  bool InsideLibrary;
};

const LibraryThrow libraryThrows[] = {
    {"vector::at", readPastEnd, typeid(std::out_of_range), true},
    {"operator new", allocateTooMuch, typeid(std::bad_alloc), true},
    {"stoi", parseNonNumber, typeid(std::invalid_argument), true},
    {"empty function", callEmptyFunction, typeid(std::bad_function_call), true},
    {"own throw", throwOwn, typeid(std::runtime_error), false},
};

TEST(ThrowStack, KeptForThrowsInsideTheLibrary) {
  for (const LibraryThrow& c : libraryThrows) {
    SCOPED_TRACE(c.Name);
    if (c.Throwing == allocateTooMuch && !allocatorThrows) continue;
    const std::exception_ptr fault = throwVia(c.Throwing);
    ASSERT_TRUE(fault);
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      // typeid on a reference to a polymorphic class gives the dynamic type, so a class derived
      // from the expected one does not pass.
      EXPECT_TRUE(typeid(e) == c.Type) << typeid(e).name();
    }
    // Asked for after the rethrow above, so the stack must still be that of the original throw.
    const std::string stack = throwStack(fault);
    EXPECT_NE(stack.find(frameText(callerFrame)), std::string::npos) << stack;
    if (framesNamed) {
      EXPECT_NE(stack.find("\n\tcindra::service::throwing::throwVia("), std::string::npos) << stack;
      if (c.InsideLibrary) {
        EXPECT_NE(stack.find("libstdc++"), std::string::npos) << stack;
      }
    }
    // Innermost first: the throw, then its callers.
    EXPECT_LT(stack.find("(0x"), stack.find(frameText(callerFrame)));
  }
}

TEST(ThrowStack, IsTheStackOfTheFaultAskedAbout) {
  // A throw and catch after the fault, on the same thread.
  std::exception_ptr fault = throwVia(readPastEnd);
  // Copied at once, because the next throwing call changes callerFrame.
  const void* faultFrame = callerFrame;
  std::exception_ptr later = throwElsewhere(throwOwn);
  const void* laterFrame = callerFrame;
  // If both frames had the same text, the checks below for one present and the other absent would
  // contradict each other.
  ASSERT_NE(frameText(faultFrame), frameText(laterFrame));
  std::string stack = throwStack(fault);
  EXPECT_NE(stack.find(frameText(faultFrame)), std::string::npos) << stack;
  EXPECT_EQ(stack.find(frameText(laterFrame)), std::string::npos) << stack;
  stack = throwStack(later);
  EXPECT_NE(stack.find(frameText(laterFrame)), std::string::npos) << stack;
  EXPECT_EQ(stack.find(frameText(faultFrame)), std::string::npos) << stack;

  // A fault thrown on another thread and asked about on this one.
  std::exception_ptr fromThread;
  const void* threadFrame = nullptr;
  std::thread([&] {
    fromThread = throwElsewhere(parseNonNumber);
    // Read on the thread that threw; the join then makes both results visible to this one without
    // a lock.
    threadFrame = callerFrame;
  }).join();
  stack = throwStack(fromThread);
  EXPECT_NE(stack.find(frameText(threadFrame)), std::string::npos) << stack;
}

TEST(ThrowStack, NoneForAFaultThatWasNeverThrown) {
  std::exception_ptr earlier = throwVia(throwOwn);
  ASSERT_NE(throwStack(earlier), "");
  // This exception is built without a throw, so there is no stack for it. The earlier fault is
  // still alive and has one, which must not be handed out in its place.
  const std::exception_ptr made = std::make_exception_ptr(std::runtime_error("made"));
  EXPECT_EQ(throwStack(made), "");
  // Releases the earlier fault, and its stack must not pass to the one that was made.
  earlier = nullptr;
  EXPECT_EQ(throwStack(made), "");
  EXPECT_EQ(throwStack(nullptr), "");
}

TEST(ThrowStack, ForgottenWhenTheFaultDies) {
  // Far more throws than there is room for stacks of living faults.
  for (int i = 0; i < 1000; ++i) (void)throwVia(throwOwn);
  // Thrown after a thousand faults that have already died, which must not have used up the room
  // for this one.
  const std::exception_ptr fault = throwVia(readPastEnd);
  EXPECT_NE(throwStack(fault).find(frameText(callerFrame)), std::string::npos);
}

TEST(ThrowStack, CurrentStackBeginsAtItsCaller) {
  const std::string stack = currentStack();
  ASSERT_NE(stack, "");
  EXPECT_TRUE(stack.ends_with("\n"));
  if (framesNamed) {
    EXPECT_EQ(stack.find("currentStack"), std::string::npos) << stack;
    // Google Test calls the test body, so one of its frames shows that the walk goes on beyond the
    // direct caller.
    EXPECT_NE(stack.find("\n\ttesting::"), std::string::npos) << stack;
  }
}

}  // namespace
}  // namespace cindra::service
