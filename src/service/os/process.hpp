#pragma once
// Runs other programs: found through the absolute entries of the search path,
// started with an argument vector (never through a shell), standard input and
// error on the null device. A run that is waited for is bounded in time and
// in output, and takes everything it started with it when it ends.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

// The longest a run may take. `iw` answers from the kernel in milliseconds,
// also for a full access point.
inline constexpr std::chrono::milliseconds defaultRunTimeout{5'000};
// The most output a run may give. The largest station dump a real access
// point makes, 2,007 stations of about 800 bytes each, is 1.6 MB; this is
// room for 2,007 blocks of 2 KiB.
inline constexpr std::size_t defaultOutputLimit = 4 * 1024 * 1024;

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
// ended by a signal, the lookup's text when it cannot be found, a time-out
// text when it has not ended within `timeout`, and an output text when it
// wrote more than `mostOutput` bytes; in the last two it is killed at once.
// The program runs with everything it starts in a group of its own (a
// process group; a job object on Windows), and the whole group is killed
// when the run ends, however it ends: a child it left behind, holding the
// output open or not, does not outlive the run.
std::expected<std::string, std::string> runAndCapture(
    std::string_view program, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = defaultRunTimeout,
    std::size_t mostOutput = defaultOutputLimit);

// Starts the program with all standard streams on the null device and does
// not wait for it; once finished, it is reaped by a later start of any
// program.
// Returns the failure to start, which callers may ignore.
std::expected<void, std::string> startDetached(std::string_view program,
                                               const std::vector<std::string>& args);

// For each platform's runner: how a captured run ended.
enum class RunEnding {
  Output,    // the output ended (the exit status tells the rest)
  TooLong,   // the deadline came first
  TooLarge,  // more output than the bound
  Failed,    // reading the output failed, as `failure` says
};

// `exec: "iw"`, which begins the texts of a run's own failures.
std::string quotedProgram(std::string_view program);

// The failure of a run that ended other than with its output:
// `exec: "iw": killed after 5000ms without exiting`,
// `exec: "iw": killed after more than 4194304 bytes of output`, or
// `exec: "iw": ` and `failure`.
std::string endedRunText(std::string_view program, RunEnding ending,
                         std::chrono::milliseconds timeout, std::size_t mostOutput,
                         std::string_view failure);

}  // namespace cindra::service
