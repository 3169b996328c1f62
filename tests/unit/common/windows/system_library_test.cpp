// SMOKE: the system's libraries come from System32 alone.
#include "common/windows/system_library.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/windows/wide_text.hpp"

namespace cindra::common {
namespace {

TEST(SystemLibrary, ComesFromSystem32) {
  const HMODULE library = common::loadSystemLibrary(L"iphlpapi.dll");
  ASSERT_NE(library, nullptr);
  wchar_t path[MAX_PATH], dir[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(library, path, MAX_PATH);
  const UINT dirLength = ::GetSystemDirectoryW(dir, MAX_PATH);
  // A failed module query returns 0 and stops the test here. The comparison below also needs path
  // to hold at least dirLength characters.
  ASSERT_GT(length, dirLength);
  const std::string loaded = text::toUTF8(std::wstring_view(path, length));
  const std::string system = text::toUTF8(std::wstring_view(dir, dirLength));
  // Only the first dirLength characters of path are compared, so this is a prefix test; case is
  // ignored because the two calls may spell the directory differently.
  EXPECT_TRUE(::CompareStringOrdinal(path, static_cast<int>(dirLength), dir,
                                     static_cast<int>(dirLength), TRUE) == CSTR_EQUAL)
      << loaded << " is not in " << system;
  EXPECT_EQ(common::loadSystemLibrary(L"no-such-library-here.dll"), nullptr);
}

}  // namespace
}  // namespace cindra::common
