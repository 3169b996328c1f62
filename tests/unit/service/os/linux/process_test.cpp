// The process runner: the search-path lookup and real runs of small scripts.
#include "service/os/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "linux/host_tree.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::environment;
using cindra::fixtures::ScopedEnv;
using cindra::fixtures::TempTree;

std::set<std::string> executables;
bool fakeExecutable(const std::string& path) {
  return executables.contains(path);
}

TEST(FindProgram, SearchesOnlyAbsoluteEntries) {
  executables = {"./iw", "iw", "bin/iw", "/usr/sbin/iw", "/opt/x/iw"};
  auto found = findProgram("iw", ":.:bin::/usr/sbin:/opt/x", fakeExecutable);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "/usr/sbin/iw");

  // Relative and empty entries never make the working directory count.
  auto missing = findProgram("iw", ".:bin:", fakeExecutable);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "exec: \"iw\": executable file not found in $PATH");

  EXPECT_EQ(findProgram("iw", "/opt/x/:/usr/sbin", fakeExecutable).value(), "/opt/x/iw");
  EXPECT_FALSE(findProgram("iw", "", fakeExecutable).has_value());
}

// Scripts in a tree of their own, first on PATH.
class RunProgram : public ::testing::Test {
 protected:
  void script(const std::string& name, const std::string& body) { tree_.writeScript(name, body); }
  TempTree tree_;
  ScopedEnv path_{"PATH", tree_.root().string() + ":" + environment("PATH")};
  const std::filesystem::path& dir_ = tree_.root();
};

TEST_F(RunProgram, CapturesOutputAndPassesArgumentsWhole) {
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

TEST_F(RunProgram, BoundsTheWait) {
  script("hangs", "exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto out = runAndCapture("hangs", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("killed after 300ms"), std::string::npos) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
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
