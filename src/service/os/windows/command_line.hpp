#pragma once
// The pieces of running a program on Windows that are plain text work: the
// command line that hands the argument vector over, and the search for the
// program along PATH and PATHEXT. Pure functions, so that tests feed them
// tables; src/service/os/windows/process.cpp does the system calls.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

// One argument as the C runtime and CommandLineToArgvW read it back
// unchanged: bare when it holds no blank, tab, line break or quote and is not
// empty; otherwise in quotes, each quote escaped, and backslashes doubled
// where they stand before a quote (an escaped one or the closing one).
std::string quoteArgument(std::string_view argument);

// The whole command line: the program's path first (in quotes when it holds
// a blank or a tab; the first word is read without escapes, and a Windows
// path cannot hold a quote), then each argument quoted, one blank apart.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

// The extensions of PATHEXT, lower-cased, in order; entries that do not begin
// with "." are ignored. ".com .exe .bat .cmd" when none is left.
std::vector<std::string> pathExtensions(std::string_view pathExt);

// The entries of PATH, split at ";" outside double quotes, quotes removed,
// empty entries dropped.
std::vector<std::string> searchPathEntries(std::string_view searchPath);

// "C:\dir", "C:/dir" and "\\server\share": fixed places. "dir", ".", "\dir"
// (the current drive's) and "C:dir" (the drive's current directory) are not.
bool isAbsolutePath(std::string_view path);

// Looks `name` up the way a Windows shell would, minus the working
// directory: each absolute entry of `searchPath` in order, with the name as
// given when its extension is one of PATHEXT, then with each extension of
// PATHEXT appended. Relative entries and the working directory are never
// used; a program found only there fails with "...cannot run executable found
// relative to current directory". A name holding "\", "/" or ":" is taken as
// it is. `isExecutable` tells whether a candidate file may be run.
std::expected<std::string, std::string> findProgramWith(std::string_view name,
                                                        std::string_view searchPath,
                                                        std::string_view pathExt,
                                                        bool (*isExecutable)(const std::string&));

// True for ".bat" and ".cmd" files, which CreateProcess would hand to
// cmd.exe, whose parsing of the command line no quoting can make safe.
bool isBatchFile(std::string_view path);

}  // namespace cindra::service
