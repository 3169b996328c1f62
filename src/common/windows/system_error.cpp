/*
 * Turns Windows error codes and COM results into UTF-8 text by asking FormatMessageW and
 * converting its wide answer, with a numeric fallback for codes that have no text.
 */
#include "common/windows/system_error.hpp"

#include <windows.h>

#include <cstdio>

#include "common/windows/wide_text.hpp"

namespace cindra::common {

namespace {

// FormatMessageW's text without its line break, or empty.
std::string formatted(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer and writes its address through the pointer, hence the cast. No
  // arguments are passed, so inserts such as %1 must be left unexpanded.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    std::wstring_view wide(buffer, length);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
      wide.remove_suffix(1);
    }
    text = text::toUTF8(wide);
  }
  // Released only after the conversion, because `wide` points into this buffer.
  if (buffer != nullptr) ::LocalFree(buffer);
  return text;
}

}  // namespace

std::string systemErrorText(unsigned long code) {
  std::string text = formatted(code);
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return text;
}

std::string lastErrorText() {
  // The code is fetched before any other system call can overwrite it.
  return systemErrorText(::GetLastError());
}

std::string hresultText(long result) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(result));
  const std::string text = formatted(static_cast<DWORD>(result));
  return text.empty() ? std::string(hex) : text + " (" + hex + ")";
}

}  // namespace cindra::common
