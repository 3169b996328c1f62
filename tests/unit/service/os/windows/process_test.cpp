// The process runner for real: copies of the test program act as the tools
// (tests/unit/windows/fake_tool.hpp), found through PATH and PATHEXT.
#include "service/os/process.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/windows/wide_text.hpp"
#include "windows/fake_tool.hpp"

namespace cindra::service {
namespace {

// An unset variable and an empty one both give nullopt, since the call returns 0 for each. For a
// value that does not fit it returns the size needed, so only 1 to 32767 is a real length.
std::optional<std::wstring> getVariable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
  if (length == 0 || length >= 32768) return std::nullopt;
  return std::wstring(value, length);
}

// Sets a variable for one test and puts the old value back.
class ScopedVariable {
 public:
  // The old value is read in the initialiser list, before set() overwrites it. Only the pointer to
  // the name is kept, so the name must outlive the object, as a literal does.
  ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value)
      : name_(name), old_(getVariable(name)) {
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // A null value removes the variable, so one that was unset before the test is unset again after
  // it.
  void set(const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name_, value ? value->c_str() : nullptr);
  }
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

class RunProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cindra-process-test-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
    cindra::fixtures::copyTestProgram(dir_ / "fake-tool.exe");
    // The test's directory comes first, so its fake-tool is found ahead of a program of the same
    // name further along. The old PATH is read while the argument is built, before the new one is
    // set.
    path_.emplace(L"PATH", dir_.wstring() + L";" + getVariable(L"PATH").value_or(L""));
    pathExt_.emplace(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");
  }
  void TearDown() override {
    behaviour_.reset();
    pathExt_.reset();
    path_.reset();
    // With an error code, remove_all returns -1 on failure instead of throwing. It is tried up to
    // 50 times, 100 ms apart, so about five seconds at most; after that the directory is left
    // without failing the test.
    std::error_code ignored;
    // A killed child may still hold its file for a moment.
    for (int i = 0;
         i < 50 && std::filesystem::remove_all(dir_, ignored) == static_cast<std::uintmax_t>(-1);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Picks what the next copy of the test program does, which it learns from the environment it is
  // started with. The previous behaviour is undone first, so the value saved for later is the one
  // from before the test.
  void behave(const wchar_t* behaviour) {
    behaviour_.reset();
    behaviour_.emplace(cindra::fixtures::fakeToolVariable, behaviour);
  }

  std::filesystem::path dir_;
  std::optional<ScopedVariable> path_, pathExt_, behaviour_;
};

TEST_F(RunProgram, CapturesOutputAndPassesArgumentsWhole) {
  behave(L"echo");
  // Each argument is one that careless quoting would change. `C:\my dir\` needs quotes for its
  // space, and its last backslash must then be doubled, or it would escape the closing quote. The
  // empty argument exists on a command line only as a pair of quotes.
  const std::vector<std::string> args{
      "dev",    "wlan 0; rm -rf /", "$HOME",   "%PATH%",   "",
      R"(a"b)", R"(C:\my dir\)",    "tab\tin", R"(x\\"y)", "Wi-Fi \u00fc\u4e2d"};
  auto out = runAndCapture("fake-tool", args);
  ASSERT_TRUE(out.has_value()) << out.error();
  std::string expected;
  // A bar ends each argument, so the empty one still shows: `%PATH%`, nothing, then `a"b"` reads
  // `%PATH%||a"b"|`.
  for (const std::string& arg : args) expected += arg + "|";
  // Standard input is NUL; standard error is not captured.
  EXPECT_EQ(*out, expected + "no-input\n");
}

TEST_F(RunProgram, ReportsFailures) {
  behave(L"exit3");
  // The tool prints a line before it exits with 3, yet the error holds the status alone.
  EXPECT_EQ(runAndCapture("fake-tool", {}).error(), "exit status 3");
  EXPECT_EQ(runAndCapture("no-such-tool-here", {}).error(),
            "exec: \"no-such-tool-here\": executable file not found in %PATH%");
}

TEST_F(RunProgram, BoundsTheWait) {
  behave(L"hang");
  const auto start = std::chrono::steady_clock::now();
  auto out = runAndCapture("fake-tool", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "exec: \"fake-tool\": killed after 300ms without exiting");
  // The tool sleeps for 30 seconds, so a run shorter than 10 shows that it was killed and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RunProgram, BoundsTheOutput) {
  behave(L"flood");
  // The tool writes 4096 bytes at a time: 24 writes make 98304 and the 25th passes the limit with
  // 102400. The 20 seconds leave room for that, so the output limit is the one to strike.
  auto out = runAndCapture("fake-tool", {}, std::chrono::seconds(20), 100000);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "exec: \"fake-tool\": killed after more than 100000 bytes of output");
}

// Whether the process `id` has ended within a few seconds (killing is
// asynchronous).
bool endsSoon(DWORD id) {
  // SYNCHRONIZE is the right that waiting needs. An id that no longer opens counts as ended.
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// What the child starts ends with the run, whether the child exits while
// it holds the output or hangs until the time limit.
TEST_F(RunProgram, NothingTheChildStartedOutlivesTheRun) {
  behave(L"leave");
  const auto marker = dir_ / "grandchild";
  ScopedVariable markerPath(L"CINDRA_FAKE_MARKER", marker.wstring());
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::chrono::milliseconds Timeout;
    std::expected<std::string, std::string> Expected;
  };
  // In the first case the grandchild still holds the output when the child exits. A run that
  // waited for the output to close would wait on a 30 second sleep and meet the 20 second limit
  // instead of returning "done".
  const Case cases[] = {
      {"the child exits", {}, std::chrono::seconds(20), std::string("done\n")},
      {"the child hangs",
       {"then-hang"},
       std::chrono::milliseconds(2000),
       std::unexpected(std::string("exec: \"fake-tool\": killed after 2000ms without exiting"))},
  };
  for (const Case& c : cases) {
    // Without this the second case could read the id that the first one left.
    std::filesystem::remove(marker);
    EXPECT_EQ(runAndCapture("fake-tool", c.Args, c.Timeout), c.Expected) << c.Name;
    std::ifstream in(marker);
    unsigned long id = 0;
    // A readable id proves that a grandchild was started; without one the next check would have
    // nothing to show. The wait there is 5 seconds, well short of the grandchild's own 30 second
    // sleep even after the 2 second limit.
    ASSERT_TRUE(in >> id) << c.Name;
    EXPECT_TRUE(endsSoon(static_cast<DWORD>(id))) << c.Name;
  }
}

TEST_F(RunProgram, HonoursPathExt) {
  behave(L"echo");
  // The same program under an extension that the fixture's PATHEXT lacks, so the first run must
  // fail and the second, with .XYZ listed, must find it.
  std::filesystem::copy_file(dir_ / "fake-tool.exe", dir_ / "odd-tool.xyz");
  EXPECT_FALSE(runAndCapture("odd-tool", {}).has_value());
  ScopedVariable pathExt(L"PATHEXT", L".COM;.XYZ");
  auto out = runAndCapture("odd-tool", {"x"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "x|no-input\n");
}

TEST_F(RunProgram, RefusesTheWorkingDirectory) {
  behave(L"echo");
  const auto here = std::filesystem::current_path();
  const auto elsewhere = dir_ / "cwd";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::copy_file(dir_ / "fake-tool.exe", elsewhere / "planted.exe");
  std::filesystem::current_path(elsewhere);
  // The only planted.exe is in the current directory, and at this point PATH has no entry for that
  // place.
  auto out = runAndCapture("planted", {});
  // A relative PATH entry is no way round it either.
  ScopedVariable path(L"PATH", L".;cwd;" + getVariable(L"PATH").value_or(L""));
  auto viaRelative = runAndCapture("planted", {});
  // The current directory belongs to the whole process. It is put back before an assertion can
  // leave the test, because Windows does not remove a directory that is a process's current one
  // and TearDown has to.
  std::filesystem::current_path(here);
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_EQ(out.error(),
            "exec: \"planted\": cannot run executable found relative to current directory");
  ASSERT_FALSE(viaRelative.has_value()) << *viaRelative;
  EXPECT_TRUE(
      viaRelative.error().ends_with("cannot run executable found relative to current directory"));
}

TEST_F(RunProgram, RefusesBatchFiles) {
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is looked up. The fixture's PATHEXT lists .BAT, so the name can be found.
  std::ofstream(dir_ / "script.bat") << "@echo off\r\necho ran\r\n";
  auto out = runAndCapture("script", {});
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_NE(out.error().find("batch files are not run"), std::string::npos) << out.error();
  EXPECT_FALSE(startDetached("script", {}).has_value());
}

TEST_F(RunProgram, InheritsOnlyTheStandardHandles) {
  behave(L"handle");
  // TRUE makes the handle inheritable, so a child started with plain handle inheritance would
  // receive it along with the standard ones.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE probe =
      ::CreateFileW((dir_ / "inherit-probe.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  // An inherited handle has the same value in the child as in the parent, so its number is enough
  // for the tool to look it up.
  ScopedVariable number(L"CINDRA_FAKE_HANDLE",
                        std::to_wstring(reinterpret_cast<std::uintptr_t>(probe)));
  auto out = runAndCapture("fake-tool", {});
  ::CloseHandle(probe);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "not inherited\n");
}

TEST_F(RunProgram, StartsDetached) {
  behave(L"marker");
  const auto marker = dir_ / "started";
  ScopedVariable markerPath(L"CINDRA_FAKE_MARKER", marker.wstring());
  ASSERT_TRUE(startDetached("fake-tool", {"http://127.0.0.1:6969"}).has_value());
  std::string line;
  // A detached start gives no output to read, so the marker file is polled, for about 10 seconds
  // at most (500 times 20 ms). A missing or still empty file leaves the line empty and the loop
  // goes on.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(marker);
    std::getline(in, line);
  }
  EXPECT_EQ(line, "http://127.0.0.1:6969");
  EXPECT_EQ(startDetached("no-such-opener", {}).error(),
            "exec: \"no-such-opener\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace cindra::service
