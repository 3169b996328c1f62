/*
 * Decides whether a descriptor leads to a terminal that understands colour sequences. isTerminal
 * asks the console API first and, for a pipe, fetches its name and has isCygwinPtyName take it
 * apart piece by piece from the front.
 */
#include "service/os/windows/terminal.hpp"

#include <io.h>
#include <windows.h>

#include <cstddef>

namespace cindra::service {

namespace {

bool isHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool isDigit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

// Takes a run of characters that pass `test` off the front; false when
// there is none.
bool takeRun(std::wstring_view& rest, bool (*test)(wchar_t)) {
  std::size_t length = 0;
  while (length < rest.size() && test(rest[length])) ++length;
  rest.remove_prefix(length);
  return length != 0;
}

bool takePrefix(std::wstring_view& rest, std::wstring_view prefix) {
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

}  // namespace

bool isCygwinPtyName(std::wstring_view name) {
  std::wstring_view rest = name;
  if (!takePrefix(rest, L"\\cygwin-") && !takePrefix(rest, L"\\msys-")) return false;
  // The hex run ends by itself at the "-" of "-pty", which is no hex digit.
  if (!takeRun(rest, isHexDigit) || !takePrefix(rest, L"-pty") || !takeRun(rest, isDigit)) {
    return false;
  }
  // Compares all that is left, so a name with anything after the direction is refused.
  return rest == L"-from-master" || rest == L"-to-master";
}

bool isTerminal(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  DWORD mode = 0;
  // prepareProcess switches this mode on, so a call made before it can still get false.
  if (::GetConsoleMode(handle, &mode)) return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO and room for the name, aligned for its length field.
  alignas(FILE_NAME_INFO) std::byte storage[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(storage);
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info, sizeof storage)) return false;
  // FileNameLength counts bytes and the name need not end in a NUL: 80 bytes make a view of 40
  // characters.
  return isCygwinPtyName(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

}  // namespace cindra::service
