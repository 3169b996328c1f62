// The throw hook and the text of stack frames on Windows. libstdc++ is linked
// into the program, so the linker routes every call of __cxa_throw through
// the wrapper below, the library's own included (-Wl,--wrap=__cxa_throw). A
// Windows executable carries no symbol names once stripped, so each frame
// names its module and the offset in it, which addr2line turns back into a
// function and a line with the unstripped build.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "common/windows/wide_text.hpp"
#include "service/os/throw_stack.hpp"

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  __real___cxa_throw(object, type,
                     cindra::service::keepThrowStack(object, destroy, __builtin_return_address(0)));
}
}

namespace cindra::service {

int captureFrames(void** frames, int capacity) {
  return ::RtlCaptureStackBackTrace(0, static_cast<DWORD>(capacity), frames, nullptr);
}

std::string formatFrames(void* const* frames, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    void* address = frames[i];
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
