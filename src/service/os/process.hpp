#pragma once
// Runs other programs: found through the absolute entries of the search path,
// started with an argument vector (never through a shell), standard input and
// error on the null device.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

inline constexpr std::chrono::milliseconds defaultRunTimeout{10'000};

// Looks `name` up in the entries of `searchPath` (the value of PATH). Empty
// and relative entries are skipped, so a program is never started from the
// working directory by accident. A name holding a directory separator is
// taken as it is. `isExecutable` tells whether a candidate file may be run.
std::expected<std::string, std::string> findProgram(std::string_view name,
                                                    std::string_view searchPath,
                                                    bool (*isExecutable)(const std::string&));

// findProgram on the process's own PATH and file system.
std::expected<std::string, std::string> findProgram(std::string_view name);

// Runs the program, waits for it to exit and returns its standard output.
// Fails with "exit status N" for a non-zero exit, "signal: …" when it was
// ended by a signal, the lookup's text when it cannot be found, and a time-out
// text (after killing it) when it has not ended within `timeout`.
std::expected<std::string, std::string> runAndCapture(
    std::string_view program, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = defaultRunTimeout);

// Starts the program with all standard streams on the null device and does
// not wait for it; once finished, it is reaped by a later start of any
// program.
// Returns the failure to start, which callers may ignore.
std::expected<void, std::string> startDetached(std::string_view program,
                                               const std::vector<std::string>& args);

}  // namespace cindra::service
