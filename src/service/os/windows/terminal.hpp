#pragma once
// How Windows tells a terminal: the pseudo-terminal of a Cygwin or MSYS
// shell (mintty, Git Bash) reaches a program as a named pipe.

#include <string_view>

#include "service/os/terminal.hpp"

namespace cindra::service {

// The name of a Cygwin or MSYS pty pipe, as GetFileInformationByHandleEx
// gives it: "\msys-1888ae32e00d56aa-pty0-to-master",
// "\cygwin-e022582115c10879-pty4-from-master".
bool isCygwinPtyName(std::wstring_view name);

}  // namespace cindra::service
