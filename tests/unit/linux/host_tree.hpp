#pragma once
// Fixture trees standing in for /proc and /sys in the tests of the readers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace cindra::fixtures {

inline std::filesystem::path fixture(const std::string& relative) {
  return std::filesystem::path(CINDRA_FIXTURES) / relative;
}

// Sets an environment variable for the life of the object, then puts the
// old value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The variable's value, "" when it is unset.
inline std::string environment(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cindra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  // A copy of a fixture tree to change in the test.
  explicit TempTree(const std::string& fixtureTree) : TempTree() {
    std::filesystem::copy(fixture(fixtureTree), root_, std::filesystem::copy_options::recursive);
  }
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  void write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // A shell script that anyone may run, such as a fake tool for PATH.
  void writeScript(const std::string& relative, const std::string& body) const {
    write(relative, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(root_ / relative, std::filesystem::perms(0755));
  }

  void remove(const std::string& relative) const { std::filesystem::remove(root_ / relative); }

 private:
  std::filesystem::path root_;
};

// The two heading lines of net/dev.
inline constexpr const char* netDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// A net/dev line with the given bytes received and sent, other counters distinct.
inline std::string netDevLine(const std::string& name, unsigned long long received,
                              unsigned long long sent) {
  return name + ": " + std::to_string(received) + " 12 13 14 15 16 17 18 " + std::to_string(sent) +
         " 22 23 24 25 26 27 28\n";
}

}  // namespace cindra::fixtures
