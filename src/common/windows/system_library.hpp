#pragma once
// System libraries from the system directory only, never from the
// program's folder or the working directory, where anyone could leave a DLL
// of the same name.

#include <windows.h>

namespace cindra::common {

// The library from System32, loaded once and kept for the life of the
// process; null when it cannot be loaded (GetLastError tells why).
HMODULE loadSystemLibrary(const wchar_t* name);

// A function of a loaded library, or null where the library lacks it.
template <class Function>
Function libraryFunction(HMODULE library, const char* name) {
  if (library == nullptr) return nullptr;
  // Through void(*)(), the one function type a cast may pass through
  // without a -Wcast-function-type warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
}

}  // namespace cindra::common
