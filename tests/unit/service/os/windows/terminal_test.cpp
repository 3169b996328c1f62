// When the access log is coloured: a console that interprets the sequences,
// or a Cygwin or MSYS pseudo-terminal; never a file, a pipe or NUL.
#include "service/os/windows/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace cindra::service {
namespace {

struct PtyNameCase {
  const wchar_t* name;
  bool pty;
};

TEST(IsCygwinPtyName, Table) {
  const PtyNameCase cases[] = {
      {L"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pty0-from-master", true},
      {L"\\cygwin-e022582115c10879-pty12-from-master", true},
      {L"\\cygwin-E022582115C10879-pty4-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pty-to-master", false},
      {L"\\msys--pty0-to-master", false},
      {L"\\msys-1888ae32e00d56aa-pty0-to-master-nat", false},
      {L"\\msys-1888ae32e00d56aa-pipe-0x1", false},
      {L"msys-1888ae32e00d56aa-pty0-to-master", false},
      {L"\\Device\\NamedPipe\\cindra", false},
      {L"", false},
  };
  for (const PtyNameCase& c : cases) {
    EXPECT_EQ(isCygwinPtyName(c.name), c.pty) << std::wstring(c.name).size();
  }
}

// Puts file descriptor 1 on another file for one test.
class RedirectedOutput {
 public:
  explicit RedirectedOutput(const wchar_t* path) {
    std::fflush(stdout);
    saved_ = ::_dup(1);
    const int fd = ::_wopen(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    ::_dup2(fd, 1);
    ::_close(fd);
  }
  ~RedirectedOutput() {
    ::_dup2(saved_, 1);
    ::_close(saved_);
  }
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

 private:
  int saved_ = -1;
};

TEST(IsTerminal, NotAFileNorNul) {
  {
    const std::wstring file =
        std::wstring(_wgetenv(L"TEMP") ? _wgetenv(L"TEMP") : L".") + L"\\cindra-terminal-test.txt";
    RedirectedOutput redirected(file.c_str());
    EXPECT_FALSE(isTerminal(1));
    ::DeleteFileW(file.c_str());
  }
  {
    // The C runtime's _isatty counts NUL, a character device, as a terminal.
    RedirectedOutput redirected(L"NUL");
    EXPECT_FALSE(isTerminal(1));
  }
  EXPECT_FALSE(isTerminal(-1));
  EXPECT_FALSE(isTerminal(97));
}

}  // namespace
}  // namespace cindra::service
