#pragma once
// Whether a standard stream shows colour sequences as colours: a console
// that interprets them, or the pseudo-terminal of a Cygwin or MSYS shell
// (mintty, Git Bash), which reaches a program as a named pipe.

#include <string_view>

namespace cindra::service {

// For file descriptor 1 or 2: a console with virtual-terminal processing
// on, or a Cygwin or MSYS pseudo-terminal. A file, a plain pipe, NUL (which
// _isatty counts as a terminal) and an old console that would print the
// sequences as text are not.
bool isTerminal(int fd);

// The name of a Cygwin or MSYS pty pipe, as GetFileInformationByHandleEx
// gives it: "\msys-1888ae32e00d56aa-pty0-to-master",
// "\cygwin-e022582115c10879-pty4-from-master".
bool isCygwinPtyName(std::wstring_view name);

}  // namespace cindra::service
