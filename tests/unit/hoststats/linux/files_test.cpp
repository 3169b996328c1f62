// Roots (read at every call), file reading and the "*" patterns that find the sensors.
#include "hoststats/linux/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hoststats/hoststats.hpp"
#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::fixtures::fixture;
using cindra::fixtures::ScopedEnv;
using cindra::fixtures::TempTree;

// The name of each row becomes part of a gtest test name, so it must be unique in its table and
// hold only letters, digits and underscores.
struct JoinCase {
  const char* name;
  const char* root;
  const char* relative;
  const char* expected;
};

class JoinRootTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinRootTest, CleansLexically) {
  // Both sides are compared as text and nothing is created on disk, so the ".." rows hold whether
  // or not the paths exist.
  EXPECT_EQ(common::joinPath(GetParam().root, GetParam().relative), GetParam().expected);
}

// An absolute path drops a ".." that has no element before it, while a relative one keeps it. In
// "a/../.." with "stat" the first ".." cancels "a" and the second stays, giving "../stat". When
// everything cancels, as in "a" with "..", the result is "." and not an empty path.
INSTANTIATE_TEST_SUITE_P(
    Paths, JoinRootTest,
    ::testing::Values(
        JoinCase{"Plain", "/proc", "stat", "/proc/stat"},
        JoinCase{"TrailingSeparatorOnRoot", "/proc/", "net/dev", "/proc/net/dev"},
        JoinCase{"RepeatedSeparators", "//host//proc///", "net//dev", "/host/proc/net/dev"},
        JoinCase{"LeadingSeparatorOnRelative", "/proc", "/stat", "/proc/stat"},
        JoinCase{"TrailingSeparatorDropped", "/sys", "class/thermal/", "/sys/class/thermal"},
        JoinCase{"DotElements", "/./host/./proc/.", "./stat", "/host/proc/stat"},
        JoinCase{"DotDotTakesElementBefore", "/host/x/../proc", "stat", "/host/proc/stat"},
        JoinCase{"DotDotStopsAtRoot", "/../..", "stat", "/stat"},
        JoinCase{"RootAlone", "/", "stat", "/stat"},
        JoinCase{"RelativeRoot", "fixtures/proc", "stat", "fixtures/proc/stat"},
        JoinCase{"RelativeDotRoot", "./proc/", "net/dev", "proc/net/dev"},
        JoinCase{"RelativeDotDotKept", "../up", "stat", "../up/stat"},
        JoinCase{"RelativeDotDotBeyondStart", "a/../..", "stat", "../stat"},
        JoinCase{"RelativeDotDotAfterDotDot", "../a/../..", "stat", "../../stat"},
        JoinCase{"DotRoot", ".", "stat", "stat"},
        JoinCase{"DotDotRelativeCancelsAll", "a", "..", "."}),
    [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
  const char* name;
  const char* pattern;
  // Name of the one file put in the tree, and so the one entry the pattern can meet.
  const char* text;
  bool matches;
};

class GlobStarTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobStarTest, Matches) {
  TempTree tree;
  tree.write(GetParam().text, "");
  const std::string root = tree.root().string();
  // The root goes into the pattern as well, so a "*" in the temporary directory's own path would
  // be expanded too.
  const std::vector<std::string> found = glob(root + "/" + GetParam().pattern);
  if (GetParam().matches) {
    // Comparing the whole vector also catches a path listed twice, as could happen where two stars
    // fit in several ways: "a*b*c" on "axxbyybzc" can stop at either "b".
    EXPECT_EQ(found, (std::vector<std::string>{root + "/" + GetParam().text}));
  } else {
    // The streamed part runs only when the expectation fails, which is when the vector has a front
    // element.
    EXPECT_TRUE(found.empty()) << found.front();
  }
}

// Only "*" is special; "?", "[" and the backslash stand for themselves, unlike in shell patterns.
// Prefix and suffix may not share characters: "temp" and "_input" need 10, so the 9 of "temp_inpu"
// cannot match. The suffix must be found at the end and not at its first occurrence: in
// "temp1_input_input" the star has to cover "1_input".
INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobStarTest,
    ::testing::Values(MatchCase{"PrefixAndSuffix", "temp*_input", "temp1_input", true},
                      MatchCase{"EmptyRun", "temp*_input", "temp_input", true},
                      MatchCase{"WrongSuffix", "temp*_input", "temp1_label", false},
                      MatchCase{"PrefixOverlapsSuffix", "temp*_input", "temp_inpu", false},
                      MatchCase{"SuffixRepeated", "temp*_input", "temp1_input_input", true},
                      MatchCase{"TrailingStar", "hwmon*", "hwmon10", true},
                      MatchCase{"TrailingStarEmpty", "hwmon*", "hwmon", true},
                      MatchCase{"OtherPrefix", "hwmon*", "xhwmon0", false},
                      MatchCase{"TwoStars", "a*b*c", "axxbyybzc", true},
                      MatchCase{"TwoStarsMissingPart", "a*b*c", "axxc", false},
                      MatchCase{"Literal", "name", "name", true},
                      MatchCase{"LiteralLonger", "name", "names", false},
                      MatchCase{"QuestionMarkIsLiteral", "temp?_input", "temp1_input", false},
                      MatchCase{"BracketIsLiteral", "temp[1]*", "temp1_input", false},
                      MatchCase{"BracketMatchesItself", "temp[1]*", "temp[1]_input", true},
                      MatchCase{"BackslashIsLiteral", "t\\emp*", "t\\emp1", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlobTest, BasesAreTakenAsTheyAre) {
  TempTree tree;
  tree.write("chip*[0]?/temp1_input", "");
  tree.write("chipX[0]?/temp2_input", "");
  // If the base were read as a pattern, its star would also match "chipX[0]?", and temp2_input
  // would be listed as well.
  const std::string base = tree.root().string() + "/chip*[0]?";
  EXPECT_EQ(globBelow({base}, "temp*_input"), (std::vector<std::string>{base + "/temp1_input"}));
}

TEST(GlobTest, EachLevelInByteOrder) {
  const std::string root = fixture("sys/hwmon").string();
  const std::vector<std::string> found = glob(root + "/class/hwmon/hwmon*/temp*_input");
  const std::string dir = root + "/class/hwmon/";
  // Bytes are compared, not numbers: "0" sorts before "_", so temp10_input comes before
  // temp1_input, and hwmon10 comes between hwmon1 and hwmon2.
  EXPECT_EQ(found, (std::vector<std::string>{
                       dir + "hwmon0/temp10_input", dir + "hwmon0/temp1_input",
                       dir + "hwmon0/temp2_input", dir + "hwmon1/temp1_input",
                       dir + "hwmon10/temp1_input",  // through a symbolic link, as in sysfs
                       dir + "hwmon2/temp1_input", dir + "hwmon2/temp2_input",
                       dir + "hwmon3/temp1_input"}));
}

TEST(GlobTest, StarInTheRootIsAPatternToo) {
  const std::string fixtures = fixture("sys").string();
  // glob expands stars in every part of the path, while globBelow takes its bases literally.
  // "hwmon-dev*" finds hwmon-device and passes over the sibling hwmon, which lacks the rest of the
  // prefix.
  EXPECT_EQ(glob(fixtures + "/hwmon-dev*/class/hwmon/hwmon*/device/name"),
            (std::vector<std::string>{fixtures + "/hwmon-device/class/hwmon/hwmon0/device/name",
                                      fixtures + "/hwmon-device/class/hwmon/hwmon1/device/name"}));
}

TEST(GlobTest, StarAloneLeavesOutDotAndDotDot) {
  const std::string sys = fixture("sys").string();
  // The list is exact, so a directory added under the sys fixtures has to be added here too.
  EXPECT_EQ(glob(sys + "/*"), (std::vector<std::string>{sys + "/hwmon", sys + "/hwmon-device",
                                                        sys + "/metrics", sys + "/thermal"}));
}

// Relies on sys/none staying absent from the fixtures. A directory that cannot be listed gives an
// empty result and no error, which lets a caller try several places in turn.
TEST(GlobTest, MissingDirectoryMatchesNothing) {
  EXPECT_TRUE(glob(fixture("sys/none").string() + "/class/hwmon/hwmon*").empty());
  EXPECT_TRUE(globBelow({fixture("sys/none").string()}, "*").empty());
}

// What one entry of the tree is, for the bounded reader's table.
enum class Entry { File, Fifo, Directory, Missing };

struct BoundedReadCase {
  const char* name;
  Entry entry;
  std::size_t size;  // of a file: that many bytes of a repeating pattern
  // Inclusive limit in bytes: with 4096, a file of 4096 bytes is returned and one of 4097 is
  // refused.
  std::size_t bound;
  // Chooses readFirstLine over readWholeFile.
  bool firstLineOnly;
  std::optional<ReadError> error;  // none: the whole file comes back
};

class BoundedReadTest : public ::testing::TestWithParam<BoundedReadCase> {};

// The text holds no line feed, so for readFirstLine the whole file is one line and both readers
// must return the same. The period of 26 does not divide 4096 (the remainder is 14), so a block
// that is repeated, lost or shifted by a page changes the text.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_P(BoundedReadTest, ReadsWithinTheBoundOrRefuses) {
  const BoundedReadCase& c = GetParam();
  TempTree tree;
  // Built for the Missing case as well, where nothing is created at this path and the open has to
  // fail with ENOENT.
  const std::string path = (tree.root() / "attribute").string();
  const std::string content = patterned(c.size);
  switch (c.entry) {
    case Entry::File:
      tree.write("attribute", content);
      break;
    case Entry::Fifo:
      // Nobody writes it: a blocking open would wait for ever.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Entry::Directory:
      std::filesystem::create_directory(path);
      break;
    case Entry::Missing:
      break;
  }
  // The bound belongs to the buffer; the read functions take no limit of their own.
  FileBuffer buffer(c.bound);
  const auto text = c.firstLineOnly ? readFirstLine(path, buffer) : readWholeFile(path, buffer);
  if (c.error) {
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), *c.error);
  } else {
    // The message is built only if the assertion fails, so error() is not called on a result that
    // holds text.
    ASSERT_TRUE(text.has_value()) << describeError("read", path, text.error());
    EXPECT_EQ(*text, content);
  }
}

constexpr ReadError notRegular{ReadError::Kind::NotRegular};
// The middle member is the errno, 0 here because no system call failed; the last is the bound that
// describeError puts in its message.
constexpr ReadError tooLarge(std::size_t bound) {
  return ReadError{ReadError::Kind::TooLarge, 0, bound};
}

// Sizes sit on both sides of each bound, where a slip of one byte would show. 300'001 is 73 pages
// of 4096 bytes and 993 bytes more, so the last read ends inside a page. A first line without a
// line feed is held to the same bound as a whole file. An empty error in a row means that the read
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Files, BoundedReadTest,
    ::testing::Values(
        BoundedReadCase{"RegularFile", Entry::File, 100, 4096, false, {}},
        BoundedReadCase{"Empty", Entry::File, 0, 4096, false, {}},
        BoundedReadCase{"ExactlyTheBound", Entry::File, 4096, 4096, false, {}},
        BoundedReadCase{"OnePastTheBound", Entry::File, 4097, 4096, false, tooLarge(4096)},
        BoundedReadCase{"FarPastTheBound", Entry::File, 1 << 20, 4096, false, tooLarge(4096)},
        // Many reads' worth, up to a bound that is no whole number of pages.
        BoundedReadCase{"LargeWithinABound", Entry::File, 300'000, 300'001, false, {}},
        BoundedReadCase{"LargeOnePast", Entry::File, 300'002, 300'001, false, tooLarge(300'001)},
        BoundedReadCase{"FirstLineOfOneLineAtTheBound", Entry::File, 4096, 4096, true, {}},
        BoundedReadCase{"FirstLinePastTheBound", Entry::File, 4097, 4096, true, tooLarge(4096)},
        BoundedReadCase{"Fifo", Entry::Fifo, 0, 4096, false, notRegular},
        BoundedReadCase{"FifoFirstLine", Entry::Fifo, 0, 4096, true, notRegular},
        BoundedReadCase{"Directory", Entry::Directory, 0, 4096, false, notRegular},
        BoundedReadCase{"Missing", Entry::Missing, 0, 4096, false,
                        ReadError{ReadError::Kind::System, ENOENT}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFileTest, AHugeFileLeavesTheBufferUsableAndSmall) {
  TempTree tree;
  tree.write("huge", patterned(5'000'000));
  tree.write("small", "tiny\n");
  // One buffer serves all three reads on purpose: the refused one must not spoil those after it.
  FileBuffer buffer(1'000'000);
  const auto huge = readWholeFile((tree.root() / "huge").string(), buffer);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), tooLarge(1'000'000));
  // Five bytes are read over whatever the refused read left, and none of that may show after them.
  const auto small = readWholeFile((tree.root() / "small").string(), buffer);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "tiny\n");
  // Pages past the kept ones come back zeroed after they were given back:
  // what a later read leaves in them is its own text only.
  const auto again = readWholeFile((tree.root() / "small").string(), buffer);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "tiny\n");
}

TEST(ReadFileTest, FirstLineStopsAtTheLineFeed) {
  TempTree tree;
  const std::string line = "cpu " + std::string(10'000, '1');
  // The rest is far beyond the bound; only the first line is read.
  tree.write("stat", line + "\n" + std::string(200'000, 'x'));
  // The first line takes 10'004 bytes and the file 210'005, against a bound of 65'536, so reading
  // the file whole would be refused.
  FileBuffer buffer(64 * 1024);
  const auto text = readFirstLine((tree.root() / "stat").string(), buffer);
  ASSERT_TRUE(text.has_value());
  // The result may run past the first line feed, so a caller cuts it there. Without a line feed,
  // find gives npos and substr keeps everything.
  EXPECT_EQ(text->substr(0, text->find('\n')), line);
}

// A bare errno and a System error that carries the same errno must give the same words, while the
// other kinds have wording of their own.
TEST(ReadFileTest, ErrorsSayWhatFailed) {
  EXPECT_EQ(describeError("read", "/x/stat", ENOENT), "read /x/stat: No such file or directory");
  EXPECT_EQ(describeError("read", "/x/stat", ReadError{ReadError::Kind::System, ENOENT}),
            "read /x/stat: No such file or directory");
  EXPECT_EQ(describeError("read", "/x/temp", notRegular), "read /x/temp: not a regular file");
  EXPECT_EQ(describeError("read", "/x/dev", tooLarge(16)), "read /x/dev: more than 16 bytes");
}

TEST(ReadFileTest, NotesTheFileWhileItIsRead) {
  TempTree tree;
  tree.write("a", "1\n");
  ReadingNow now;
  // The reader gets at this object through the thread's pointer and not through a parameter, so it
  // has to be set before the read.
  readingNowOfThisThread() = &now;
  FileBuffer buffer(sysfsAttributeBound);
  ASSERT_TRUE(readWholeFile((tree.root() / "a").string(), buffer).has_value());
  // The object is a local, so the pointer must not outlive it.
  readingNowOfThisThread() = nullptr;
  // Cleared after the read: a reading between files names nothing.
  EXPECT_EQ(now.what(), "");
}

TEST(ProcRootTest, ReadAtEveryCall) {
  // The optional lets one test set the variable, drop it and set it again within one process.
  std::optional<ScopedEnv> proc;
  proc.emplace("HOST_PROC", fixture("host/proc").string());
  EXPECT_TRUE(readMemory().has_value());
  proc.reset();
  proc.emplace("HOST_PROC", fixture("proc/bad-meminfo").string());
  // A root remembered from the first call would still find the good meminfo and succeed here.
  EXPECT_FALSE(readMemory().has_value());
}

TEST(ProcRootTest, RelativeRootFromTheWorkingDirectory) {
  // With a null buffer getcwd allocates the string itself, hence the free at the end.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(CINDRA_FIXTURES), 0);
  {
    // Cleans to "host/proc", which is found only from the fixtures directory. The block ends the
    // variable's life before the directory changes back.
    ScopedEnv proc("HOST_PROC", "host/sys/..//proc/");
    const auto usage = readMemory();
    EXPECT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(readInterfaceCounters().Entries.size(), 5u);
  }
  // The working directory belongs to the whole process, so tests that run later in it would
  // otherwise start from the fixtures.
  EXPECT_EQ(::chdir(previous), 0);
  std::free(previous);
}

}  // namespace
}  // namespace cindra::hoststats
