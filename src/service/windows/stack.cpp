// The stack of each throw, kept per thread, so that a fault report can show
// where the fault began rather than where it was caught. The linker routes
// every __cxa_throw of the program through the wrapper below
// (-Wl,--wrap=__cxa_throw). A Windows executable carries no symbol names
// once stripped, so each frame names its module and the offset in it, which
// addr2line turns back into a function and a line with the unstripped build.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "service/recovery.hpp"
#include "service/windows/wide_text.hpp"

namespace {
constexpr unsigned long maxFrames = 48;
thread_local void* throwFrames[maxFrames];
thread_local unsigned short throwFrameCount = 0;
}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  // Frame 0 would be this wrapper.
  throwFrameCount = ::RtlCaptureStackBackTrace(1, maxFrames, throwFrames, nullptr);
  __real___cxa_throw(object, type, destroy);
}
}

namespace cindra::service {

std::string lastThrowStack() {
  std::string out;
  for (unsigned short i = 0; i < throwFrameCount; ++i) {
    void* address = throwFrames[i];
    // A walk can run on past the thread's first frame; nothing real follows.
    if (address == nullptr) break;
    std::string file = "???", function = "???";
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
      wchar_t path[MAX_PATH];
      const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
      if (length != 0 && length < MAX_PATH) {
        file = text::toUTF8(std::wstring_view(path, length));
        const std::size_t slash = file.find_last_of("\\/");
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address) -
                                                      reinterpret_cast<std::uintptr_t>(module)));
        function = file.substr(slash == std::string::npos ? 0 : slash + 1) + offset;
      }
    }
    // %p has no "0x" in the Windows C runtime.
    char line[64];
    std::snprintf(line, sizeof line, ":0 (0x%llx)\n\t",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    out += file + line + function + "\n";
  }
  return out;
}

}  // namespace cindra::service
