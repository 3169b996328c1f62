// The process runner: the search-path lookup and real runs of small scripts.
#include "service/os/process.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "linux/host_tree.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::environment;
using cindra::fixtures::ScopedEnv;
using cindra::fixtures::TempTree;

// Checks the program lookup against a pretended file system, then the runner with real shell
// scripts. The lookup test fills this set and fakeExecutable answers from it, so the files of the
// machine do not matter. The fixture writes scripts into a temporary tree that stands first on
// PATH, where runAndCapture and startDetached find them by bare name.
std::set<std::string> executables;
bool fakeExecutable(const std::string& path) {
  return executables.contains(path);
}

TEST(FindProgram, SearchesOnlyAbsoluteEntries) {
  // The relative candidates are listed as present, so a result of /usr/sbin/iw shows that they
  // were passed over.
  executables = {"./iw", "iw", "bin/iw", "/usr/sbin/iw", "/opt/x/iw"};
  auto found = findProgram("iw", ":.:bin::/usr/sbin:/opt/x", fakeExecutable);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "/usr/sbin/iw");

  // Relative and empty entries never make the working directory count.
  auto missing = findProgram("iw", ".:bin:", fakeExecutable);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "exec: \"iw\": executable file not found in $PATH");

  // The set knows only /opt/x/iw, so a slash doubled after the entry's own would miss it.
  EXPECT_EQ(findProgram("iw", "/opt/x/:/usr/sbin", fakeExecutable).value(), "/opt/x/iw");
  EXPECT_FALSE(findProgram("iw", "", fakeExecutable).has_value());
}

// Scripts in a tree of their own, first on PATH.
class RunProgram : public ::testing::Test {
 protected:
  void script(const std::string& name, const std::string& body) { tree_.writeScript(name, body); }
  TempTree tree_;
  // Built from tree_, so it must stay declared below it. The old PATH follows because the scripts
  // need tools such as sleep.
  ScopedEnv path_{"PATH", tree_.root().string() + ":" + environment("PATH")};
  const std::filesystem::path& dir_ = tree_.root();
};

TEST_F(RunProgram, CapturesOutputAndPassesArgumentsWhole) {
  // The read fails at end of input, so no-input in the result shows that the script gets an empty
  // standard input.
  script("fake-tool", "printf '%s|' \"$@\"; echo to-stderr >&2; read line || echo no-input");
  auto out = runAndCapture("fake-tool", {"dev", "wlan 0; rm -rf /", "$HOME"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "dev|wlan 0; rm -rf /|$HOME|no-input\n");
}

TEST_F(RunProgram, ReportsFailures) {
  script("exits-3", "echo partial; exit 3");
  EXPECT_EQ(runAndCapture("exits-3", {}).error(), "exit status 3");
  script("killed", "kill -TERM $$");
  EXPECT_EQ(runAndCapture("killed", {}).error(), "signal: terminated");
  EXPECT_EQ(runAndCapture("no-such-tool-here", {}).error(),
            "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

// Whether the process `pid` has ended: no such process, or one that is dead
// and waits only for its parent to reap it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Killed processes end a moment after the signal; waits for that.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500 && !ended(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ended(pid);
}

// The pids a script wrote, one a line.
std::vector<pid_t> pidsIn(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

TEST_F(RunProgram, BoundsTheWaitAndKillsTheWholeGroup) {
  const auto pids = dir_ / "pids";
  // The child and one it started, both asleep.
  script("hangs", "sleep 30 & echo $! >> '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                      "'; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto out = runAndCapture("hangs", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "exec: \"hangs\": killed after 300ms without exiting");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(pidsIn(pids).size(), 2u);
  for (pid_t pid : pidsIn(pids)) EXPECT_TRUE(endsSoon(pid)) << pid;
}

TEST_F(RunProgram, BoundsTheOutput) {
  struct Case {
    const char* Name;
    std::string Body;
    std::size_t Most;
    std::expected<std::string, std::string> Expected;
  };
  const std::string tooMuch = "exec: \"writer\": killed after more than 1000 bytes of output";
  const Case cases[] = {
      {"exactly the bound", "head -c 1000 /dev/zero | tr '\\0' x", 1000, std::string(1000, 'x')},
      {"one byte more", "head -c 1001 /dev/zero | tr '\\0' x", 1000, std::unexpected(tooMuch)},
      {"without end", "exec yes", 1000, std::unexpected(tooMuch)},
      {"without end, then a failure", "yes | head -c 5000; exit 3", 1000, std::unexpected(tooMuch)},
      {"a large one within", "head -c 3000000 /dev/zero", defaultOutputLimit,
       std::string(3000000, '\0')},
  };
  for (const Case& c : cases) {
    script("writer", c.Body);
    EXPECT_EQ(runAndCapture("writer", {}, std::chrono::seconds(20), c.Most), c.Expected) << c.Name;
  }
  // Past the bound, nothing of the writer is left.
  const auto pids = dir_ / "pids";
  script("writer", "echo $$ > '" + pids.string() + "'; exec yes");
  EXPECT_FALSE(runAndCapture("writer", {}, std::chrono::seconds(20), 1000).has_value());
  ASSERT_EQ(pidsIn(pids).size(), 1u);
  EXPECT_TRUE(endsSoon(pidsIn(pids).front()));
}

// A child that leaves a process of its own behind ends the run when it
// exits, and takes that process with it, whether or not it holds the output.
TEST_F(RunProgram, NothingTheChildStartedOutlivesTheRun) {
  const auto pids = dir_ / "pids";
  struct Case {
    const char* Name;
    std::string Body;
  };
  const Case cases[] = {
      {"holding the output", "sleep 30 & echo $! > '" + pids.string() + "'; echo done"},
      {"output elsewhere", "sleep 30 > /dev/null & echo $! > '" + pids.string() + "'; echo done"},
      {"two generations down", "sh -c 'sleep 30 & echo $! > \"$1\"; wait' - '" + pids.string() +
                                   "' & while [ ! -s '" + pids.string() +
                                   "' ]; do sleep 0.01; done; echo done"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(pids);
    script("leaves", c.Body);
    // Success shows the run did not wait for the time limit.
    auto out = runAndCapture("leaves", {}, std::chrono::seconds(20));
    ASSERT_TRUE(out.has_value()) << c.Name << ": " << out.error();
    EXPECT_EQ(*out, "done\n") << c.Name;
    ASSERT_EQ(pidsIn(pids).size(), 1u) << c.Name;
    EXPECT_TRUE(endsSoon(pidsIn(pids).front())) << c.Name;
  }
}

TEST_F(RunProgram, StartsDetached) {
  auto marker = dir_ / "started";
  script("opener", "echo \"$1\" > '" + marker.string() + "'");
  ASSERT_TRUE(startDetached("opener", {"http://127.0.0.1:6969"}).has_value());
  // The file is made before its line is written: read until the whole
  // line is there, for at most ten seconds.
  std::string content;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (content.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(marker);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(content, "http://127.0.0.1:6969\n");
  EXPECT_FALSE(startDetached("no-such-opener", {}).has_value());
}

}  // namespace
}  // namespace cindra::service
