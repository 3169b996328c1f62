#pragma once
// Whether a standard stream shows colour sequences as colours.

namespace cindra::service {

// For file descriptor 1 or 2. Linux: a terminal. Windows: a console with
// virtual-terminal processing on, or a Cygwin or MSYS pseudo-terminal; a
// file, a plain pipe, NUL (which _isatty counts as a terminal) and an old
// console that would print the sequences as text are not.
bool isTerminal(int fd);

}  // namespace cindra::service
