#pragma once
// The test program doubles as the fake tool that the process runner's tests
// start: a copy of it, run with CINDRA_FAKE_TOOL set, acts out one
// behaviour and exits before GoogleTest begins (tests/unit/windows/fake_tool.cpp).
//
//   echo      prints its arguments, each followed by "|", then "no-input"
//             when standard input ends at once (NUL), and "to-stderr" on
//             standard error
//   exit3     prints "partial" and exits with status 3
//   hang      sleeps for 30 seconds
//   flood     writes without end
//   leave     starts a copy of itself that hangs, holding the same standard
//             output, writes that copy's process id to the file
//             CINDRA_FAKE_MARKER, prints "done" and exits; with the argument
//             then-hang it hangs itself instead of exiting
//   marker    writes its first argument to the file CINDRA_FAKE_MARKER
//   handle    prints "inherited" when the handle CINDRA_FAKE_HANDLE (a
//             number) is open in this process on a file named
//             inherit-probe.txt, "not inherited" otherwise

#include <filesystem>
#include <string>

namespace cindra::fixtures {

inline constexpr const wchar_t* fakeToolVariable = L"CINDRA_FAKE_TOOL";

// A copy of the running test program at `path`.
void copyTestProgram(const std::filesystem::path& path);

}  // namespace cindra::fixtures
