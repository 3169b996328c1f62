#include "service/os/startup.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <initializer_list>

#include "common/windows/system_library.hpp"
#include "service/os/process.hpp"

namespace cindra::service {

void prepareProcess() {
  // Looked up rather than imported: Windows 7 has it only with KB2533623,
  // and the program should still start there. kernel32 is always loaded.
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDllDirectories = common::libraryFunction<SetDefaultDllDirectoriesFunction>(
      ::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
  if (setDefaultDllDirectories != nullptr) {
    setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  } else {
    // Takes at least the working directory out of the search.
    ::SetDllDirectoryW(L"");
  }

  // The C runtime's text mode would turn every "\n" into "\r\n".
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);

  bool console = false;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
      continue;
    }
    console = true;
    // Fails on consoles older than Windows 10; the access log then has no
    // colour (service/os/windows/terminal.cpp looks at the mode).
    ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  // Interface names and paths reach the console as UTF-8 bytes.
  if (console) ::SetConsoleOutputCP(CP_UTF8);
}

void openInBrowser(const std::string& url) {
  (void)startDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}

}  // namespace cindra::service
