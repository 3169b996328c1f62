// The throw hook and the text of stack frames on Linux.

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "service/os/throw_stack.hpp"

using cindra::service::keepThrowStack;

extern "C" {
#ifdef CINDRA_STATIC_RUNTIME
// libstdc++ is linked into the program, so the linker routes every call of
// __cxa_throw here, the library's own included (-Wl,--wrap=__cxa_throw).
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  __real___cxa_throw(object, type, keepThrowStack(object, destroy, __builtin_return_address(0)));
}
#else
// With the shared libstdc++ a link-time wrap would miss the library's own
// throws (std::bad_alloc from operator new, std::out_of_range from at()).
// The program's own __cxa_throw takes the library's place for every caller
// instead, and hands on to the next definition: libstdc++'s, or a
// sanitizer's interceptor in front of it.
// The definition goes by another name in the source, as g++ and clang each
// declare __cxa_throw themselves, with different parameter types.
[[noreturn]] void throwHook(void* object, std::type_info* type,
                            void (*destroy)(void*)) __asm__("__cxa_throw");
[[noreturn]] void throwHook(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  next(object, type, keepThrowStack(object, destroy, __builtin_return_address(0)));
  std::abort();
}
#endif
}

namespace cindra::service {

int captureFrames(void** frames, int capacity) {
  return ::backtrace(frames, capacity);
}

std::string formatFrames(void* const* frames, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    void* address = frames[i];
    // A frame holds a return address, which lies just past its call, and
    // past the end of the function when the call does not return (a throw).
    const void* call = static_cast<const char*>(address) - 1;
    std::string function = "???";
    Dl_info info{};
    if (::dladdr(call, &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      function = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
    }
    std::string file = info.dli_fname != nullptr ? info.dli_fname : "???";
    char line[64];
    std::snprintf(line, sizeof line, ":0 (%p)\n\t", address);
    out += file + line + function + "\n";
  }
  return out;
}

}  // namespace cindra::service
