#include "common/windows/system_library.hpp"

#include <string>

namespace cindra::common {

HMODULE loadSystemLibrary(const wchar_t* name) {
  HMODULE library = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) return library;
  // A system without the search flags (Windows 7 before KB2533623): the
  // full path to System32 does the same.
  wchar_t dir[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(dir, length);
  path.append(L"\\").append(name);
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace cindra::common
