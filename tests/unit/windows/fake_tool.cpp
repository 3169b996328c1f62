/*
 * Turns a copy of the test program into a small command-line tool when an environment variable
 * names a behaviour. The variable is looked up while the program's globals are initialised, before
 * main, and a copy that finds it set acts and exits there without running a test. A behaviour
 * takes its input from the command line, standard input or further variables, and answers through
 * the standard handles, a marker file or its exit status. The test side makes the copy first, then
 * sets the variable in its own environment for the child to receive.
 */
#include "fake_tool.hpp"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/windows/system_library.hpp"
#include "common/windows/wide_text.hpp"

namespace cindra::fixtures {

namespace {

// Unset, empty and too long (512 or more, the size needed) all give an empty string.
std::wstring variable(const wchar_t* name) {
  wchar_t value[512];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 512);
  return length == 0 || length >= 512 ? std::wstring() : std::wstring(value, length);
}

// Writes straight to the handle, so no stream buffer is left to flush when ExitProcess follows. A
// failed write is ignored.
void write(DWORD which, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

// The arguments as a program built with the usual C runtime would see
// them: CommandLineToArgvW applies the same rules to what the runner quoted.
std::vector<std::string> arguments() {
  using CommandLineToArgvWFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  const auto split = common::libraryFunction<CommandLineToArgvWFunction>(
      common::loadSystemLibrary(L"shell32.dll"), "CommandLineToArgvW");
  std::vector<std::string> args;
  if (split == nullptr) return args;
  int count = 0;
  // This runs before main, so the command line is taken from the system and not from argv.
  LPWSTR* list = split(::GetCommandLineW(), &count);
  // Entry 0 is the program's name. If the split fails the list is null, the loop does not run and
  // LocalFree accepts the null.
  for (int i = 1; list != nullptr && i < count; ++i) args.push_back(text::toUTF8(list[i]));
  ::LocalFree(list);
  return args;
}

// Each branch must end the process or loop for ever: falling through would reach the next
// behaviour, and returning would start the tests.
[[noreturn]] void actAsTool(const std::wstring& behaviour) {
  const std::vector<std::string> args = arguments();
  if (behaviour == L"echo") {
    std::string out;
    for (const std::string& arg : args) out += arg + "|";
    char byte;
    DWORD got = 0;
    const BOOL read = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    // NUL reads successfully with 0 bytes, and a missing handle fails; both count as no input.
    if (!read || got == 0) out += "no-input";
    write(STD_OUTPUT_HANDLE, out + "\n");
    write(STD_ERROR_HANDLE, "to-stderr\n");
    ::ExitProcess(0);
  }
  if (behaviour == L"exit3") {
    write(STD_OUTPUT_HANDLE, "partial\n");
    ::ExitProcess(3);
  }
  // Longer than the limits the tests set, yet finite, so a copy that nobody kills still goes away.
  if (behaviour == L"hang") {
    ::Sleep(30000);
    ::ExitProcess(0);
  }
  if (behaviour == L"flood") {
    const std::string line(4096, 'x');
    // The result of a write is not looked at, so only being killed ends this.
    for (;;) write(STD_OUTPUT_HANDLE, line);
  }
  if (behaviour == L"leave") {
    // A copy of this program that sleeps, holding our standard output.
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ::SetEnvironmentVariableW(fakeToolVariable, L"hang");
    // The copy gets this process's environment, which now says "hang", so it sleeps and does not
    // start a further copy. Passing the handles on needs both this flag and the TRUE for
    // inheritance below.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, so it must be a buffer of our own and not a
    // literal.
    std::wstring commandLine = L"fake-tool";
    if (!::CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
      ::ExitProcess(65);
    }
    // The id is in the file before "done" is written, so a run that returned that output has a
    // complete marker.
    const std::string pid = std::to_string(process.dwProcessId);
    const HANDLE file = ::CreateFileW(variable(L"CINDRA_FAKE_MARKER").c_str(), GENERIC_WRITE, 0,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    ::CloseHandle(file);
    write(STD_OUTPUT_HANDLE, "done\n");
    if (!args.empty() && args.front() == "then-hang") ::Sleep(30000);
    ::ExitProcess(0);
  }
  // The file is opened with no sharing, so a reader cannot open it between its creation and its
  // closing and see half the text.
  if (behaviour == L"marker") {
    const HANDLE file = ::CreateFileW(variable(L"CINDRA_FAKE_MARKER").c_str(), GENERIC_WRITE, 0,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string text = args.empty() ? std::string() : args.front();
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    ::ExitProcess(0);
  }
  if (behaviour == L"handle") {
    // The number may stand for some other handle of this process; only
    // the probe file's name tells that it is the parent's handle.
    const auto value = std::wcstoull(variable(L"CINDRA_FAKE_HANDLE").c_str(), nullptr, 10);
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path,
                                                     MAX_PATH, FILE_NAME_NORMALIZED);
    // The length is 0 for a number that is no open file, and MAX_PATH or more when the path does
    // not fit; both report "not inherited".
    const bool open = length != 0 && length < MAX_PATH &&
                      std::wstring_view(path, length).ends_with(L"inherit-probe.txt");
    write(STD_OUTPUT_HANDLE, open ? "inherited\n" : "not inherited\n");
    ::ExitProcess(0);
  }
  write(STD_ERROR_HANDLE, "fake tool: unknown behaviour\n");
  ::ExitProcess(64);
}

// Before GoogleTest's main: a copy that is a tool never becomes a test run.
[[maybe_unused]] const bool checked = [] {
  const std::wstring behaviour = variable(fakeToolVariable);
  // Does not return when a behaviour is set; an ordinary test run finds the variable empty and
  // goes on to main.
  if (!behaviour.empty()) actAsTool(behaviour);
  return true;
}();

}  // namespace

// Replaces a file already at the path. A path to the program that fills the buffer may be cut
// short, so it is refused before copying.
void copyTestProgram(const std::filesystem::path& path) {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("GetModuleFileNameW failed");
  if (!::CopyFileW(self, path.c_str(), FALSE)) throw std::runtime_error("CopyFileW failed");
}

}  // namespace cindra::fixtures
