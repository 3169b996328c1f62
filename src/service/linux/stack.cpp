// The stack of each throw, kept per thread, so that a fault report can show
// where the fault began rather than where it was caught. The linker routes
// every __cxa_throw of the program through the wrapper below.

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "service/recovery.hpp"

namespace {
constexpr int maxFrames = 48;
thread_local void* throwFrames[maxFrames];
thread_local int throwFrameCount = 0;
}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  throwFrameCount = ::backtrace(throwFrames, maxFrames);
  __real___cxa_throw(object, type, destroy);
}
}

namespace cindra::service {

std::string lastThrowStack() {
  std::string out;
  // Frame 0 is the wrapper itself.
  for (int i = 1; i < throwFrameCount; ++i) {
    void* address = throwFrames[i];
    std::string function = "???";
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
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
