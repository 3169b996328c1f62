// The console queue on a pipe whose reader stops: lines whole and in order,
// the overflow dropped and told in one line where it happened.
#include "service/os/console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cindra::service {
namespace {

struct Pipe {
  int Read = -1;
  int Write = -1;
  Pipe() {
    int fds[2];
#ifdef _WIN32
    EXPECT_EQ(::_pipe(fds, 65536, _O_BINARY), 0);
#else
    EXPECT_EQ(::pipe(fds), 0);
#endif
    Read = fds[0];
    Write = fds[1];
  }
  // Reads until the text read so far ends with `end`.
  std::string readUntil(std::string& got, std::string_view end) const {
    char chunk[65536];
    while (got.find(end) == std::string::npos) {
#ifdef _WIN32
      int n = ::_read(Read, chunk, sizeof chunk);
#else
      ssize_t n = ::read(Read, chunk, sizeof chunk);
#endif
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

TEST(ConsoleWriter, StoppedReaderDropsAndTellsHowMany) {
  Pipe pipe;
  // Kept for the life of the test process: its thread never ends.
  auto* writer = new ConsoleWriter(pipe.Write);
  const std::string padding(1000, 'x');
  constexpr int pushed = 1000;  // far more than the queue and the pipe hold
  for (int i = 0; i < pushed; ++i)
    writer->push(pipe.Write, std::to_string(i) + " " + padding + "\n");
  // A short line would fit, but it belongs after the gap.
  writer->push(pipe.Write, "short\n");

  // Nothing has been read yet: whatever did not fit is dropped, and the
  // notice follows the last line that fitted.
  std::string got;
  pipe.readUntil(got, "dropped: the console was not being read\n");
  auto before = lines(got);
  ASSERT_GE(before.size(), 2u);
  std::smatch notice;
  ASSERT_TRUE(std::regex_match(
      before.back(), notice,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d console: (\d+) lines dropped: the console was not being read)")))
      << before.back();
  const int written = static_cast<int>(before.size()) - 1;
  for (int i = 0; i < written; ++i) EXPECT_EQ(before[i], std::to_string(i) + " " + padding);
  EXPECT_EQ(std::stoi(notice[1]), pushed - written + 1);
  EXPECT_LT(written, pushed);
  EXPECT_LE(static_cast<std::size_t>(written - 1) * (padding.size() + 5),
            consoleQueueBytes + 65536 + padding.size() + 5);

  // Once read again, new lines go straight through.
  got.clear();
  writer->push(pipe.Write, "after\n");
  EXPECT_TRUE(writer->flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  pipe.readUntil(got, "after\n");
  EXPECT_EQ(got, "after\n");
}

TEST(ConsoleWriter, LinesAfterADropWhileTheWriterIsInsideALineGoThrough) {
  Pipe pipe;
  auto* writer = new ConsoleWriter(pipe.Write);
  // Far more than the pipe holds: the writer stays inside this line until
  // the test reads.
  const std::string held(256 * 1024, 'h');
  writer->push(pipe.Write, held + "\n");
  std::string got;
  pipe.readUntil(got, "h");  // the writer has taken it off the queue
  // Too large for the queue even when it is empty: dropped.
  writer->push(pipe.Write, std::string(consoleQueueBytes + 1, 'd') + "\n");
  writer->push(pipe.Write, "first\n");
  writer->push(pipe.Write, "second\n");
  // The rest of the held line; then whatever the writer makes of the rest,
  // and a last line, so that a dropped line cannot keep the test waiting.
  pipe.readUntil(got, "h\n");
  EXPECT_TRUE(writer->flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  writer->push(pipe.Write, "end\n");
  pipe.readUntil(got, "end\n");
  auto all = lines(got);
  ASSERT_EQ(all.size(), 5u) << got.substr(held.size());
  EXPECT_EQ(all[0], held);
  EXPECT_TRUE(std::regex_match(
      all[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d console: 1 line dropped: the )"
                         R"(console was not being read)")))
      << all[1];
  EXPECT_EQ(all[2], "first");
  EXPECT_EQ(all[3], "second");
  EXPECT_EQ(all[4], "end");
}

TEST(ConsoleWriter, FlushWaitsForTheLinesAndGivesUpOnAStoppedReader) {
  Pipe pipe;
  auto* writer = new ConsoleWriter(pipe.Write);
  writer->push(pipe.Write, "one\n");
  EXPECT_TRUE(writer->flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  std::string got;
  pipe.readUntil(got, "one\n");
  EXPECT_EQ(got, "one\n");
  // A pipe nobody reads: the flush ends at its deadline.
  const std::string big(1 << 20, 'y');
  for (int i = 0; i < 4; ++i) writer->push(pipe.Write, big.substr(0, 100000) + "\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer->flush(start + std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace cindra::service
