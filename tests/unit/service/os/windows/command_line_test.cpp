// The command line that carries the argument vector, and the search for a
// program along PATH and PATHEXT, as tables.
#include "service/os/windows/command_line.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace cindra::service {
namespace {

// Checks the string work behind starting a program on Windows: quoting arguments, joining them
// into one line, splitting PATH and PATHEXT, and the search that uses both lists. Quoting and
// searching are parameterised suites, in which each table row becomes a test of its own. The
// search does not touch the disk: a test first stores the files that are to exist in the
// executables set, then passes fakeExecutable as the probe.
struct QuoteCase {
  const char* name;
  std::string argument;
  std::string quoted;
};

class QuoteArgument : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgument, AsTheCRuntimeReadsIt) {
  EXPECT_EQ(quoteArgument(GetParam().argument), GetParam().quoted);
}

// An argument gets quotes when it is empty or holds a blank, tab, line feed, vertical tab or
// quote. Inside them, backslashes before a quote are doubled and one more escapes the quote: the
// two in a\\"b become 2 * 2 + 1 = 5. Those at the end are doubled as well, or they would escape
// the closing quote.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteArgument,
    ::testing::Values(
        QuoteCase{"Plain", "dev", "dev"}, QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"Blank", "Ethernet 2", R"("Ethernet 2")"}, QuoteCase{"Tab", "a\tb", "\"a\tb\""},
        QuoteCase{"LineFeed", "a\nb", "\"a\nb\""}, QuoteCase{"VerticalTab", "a\vb", "\"a\vb\""},
        QuoteCase{"Quote", R"(a"b)", R"("a\"b")"}, QuoteCase{"OnlyAQuote", R"(")", R"("\"")"},
        // Backslashes are literal unless a quote follows them.
        QuoteCase{"BackslashesAlone", R"(C:\dir\sub)", R"(C:\dir\sub)"},
        QuoteCase{"TrailingBackslashBare", R"(C:\dir\)", R"(C:\dir\)"},
        QuoteCase{"TrailingBackslashQuoted", R"(C:\my dir\)", R"("C:\my dir\\")"},
        QuoteCase{"TwoTrailingBackslashes", R"(a b\\)", R"("a b\\\\")"},
        QuoteCase{"BackslashBeforeQuote", R"(a\"b)", R"("a\\\"b")"},
        QuoteCase{"TwoBackslashesBeforeQuote", R"(a\\"b)", R"("a\\\\\"b")"},
        QuoteCase{"BackslashInsideQuoted", R"(a\b c)", R"("a\b c")"},
        // No shell reads the line: its characters mean nothing here.
        QuoteCase{"ShellCharacters", "wlan0;rm&|<>^%PATH%$HOME", "wlan0;rm&|<>^%PATH%$HOME"},
        QuoteCase{"ShellCharactersWithBlank", "wlan 0; rm -rf /", R"("wlan 0; rm -rf /")"},
        QuoteCase{"NonASCII", "Wi-Fi \u00fc", "\"Wi-Fi \u00fc\""}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

// A program path with a blank is put in quotes with its backslashes left alone, while the
// arguments after it follow the quoting rules above, so an empty one still appears as a pair of
// quotes.
TEST(BuildCommandLine, ProgramFirstWithoutEscapes) {
  EXPECT_EQ(
      buildCommandLine(R"(C:\Windows\system32\rundll32.exe)",
                       {"url.dll,FileProtocolHandler", "http://127.0.0.1:6969"}),
      R"(C:\Windows\system32\rundll32.exe url.dll,FileProtocolHandler http://127.0.0.1:6969)");
  // The first word is read up to the closing quote, backslashes and all.
  EXPECT_EQ(buildCommandLine(R"(C:\Program Files\iw\iw.exe)", {"dev", "Ethernet 2", ""}),
            R"("C:\Program Files\iw\iw.exe" dev "Ethernet 2" "")");
  // Without arguments no blank trails the program.
  EXPECT_EQ(buildCommandLine(R"(C:\tools\iw.exe)", {}), R"(C:\tools\iw.exe)");
}

TEST(PathExtensions, LowerCasedInOrderWithADefault) {
  EXPECT_EQ(pathExtensions(".COM;.EXE;.BAT;.CMD;.VBS;.JS"),
            (std::vector<std::string>{".com", ".exe", ".bat", ".cmd", ".vbs", ".js"}));
  EXPECT_EQ(pathExtensions(".EXE;;.COM;"), (std::vector<std::string>{".exe", ".com"}));
  // Blanks around an entry are trimmed and a lone dot is dropped; the entry without a dot adds no
  // second .exe.
  EXPECT_EQ(pathExtensions(" .Exe ; exe ; . "), (std::vector<std::string>{".exe"}));
  const std::vector<std::string> fallback{".com", ".exe", ".bat", ".cmd"};
  EXPECT_EQ(pathExtensions(""), fallback);
  // A list with nothing but separators counts as empty and gives the default.
  EXPECT_EQ(pathExtensions(";;"), fallback);
}

TEST(SearchPathEntries, SplitOutsideQuotes) {
  EXPECT_EQ(searchPathEntries(R"(C:\Windows\system32;C:\Windows;;"C:\Program Files\A;B";C:\x\)"),
            (std::vector<std::string>{R"(C:\Windows\system32)", R"(C:\Windows)",
                                      R"(C:\Program Files\A;B)", R"(C:\x\)"}));
  EXPECT_EQ(searchPathEntries(""), std::vector<std::string>{});
}

struct AbsoluteCase {
  const char* path;
  bool absolute;
};

TEST(IsAbsolutePath, Table) {
  // A path is absolute with a drive letter, a colon and a separator, or with two leading
  // separators. C:bin depends on the current directory of that drive and \bin on the current
  // drive, so neither counts.
  const AbsoluteCase cases[] = {
      {R"(C:\Windows)", true},  {"c:/tools", true},   {R"(\\server\share\bin)", true},
      {"//server/share", true}, {R"(C:)", false},     {R"(C:bin)", false},
      {R"(\bin)", false},       {".", false},         {R"(.\bin)", false},
      {"bin", false},           {R"(..\bin)", false}, {"", false},
      {R"(1:\x)", false},
  };
  for (const AbsoluteCase& c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(IsBatchFile, ByExtensionInAnyCase) {
  EXPECT_TRUE(isBatchFile(R"(C:\x\iw.bat)"));
  EXPECT_TRUE(isBatchFile(R"(C:\x\iw.CMD)"));
  EXPECT_FALSE(isBatchFile(R"(C:\x\iw.exe)"));
  // Only the extension of the last component matters, not the .bat of a directory.
  EXPECT_FALSE(isBatchFile(R"(C:\x.bat\iw)"));
}

std::set<std::string> executables;
// Compares exact strings, unlike the file system of Windows. A candidate must therefore be spelled
// just as in the table, which also pins the separators and the lower-cased extension: .XYZ in
// PATHEXT has to probe for iw.xyz.
bool fakeExecutable(const std::string& path) {
  return executables.contains(path);
}

constexpr const char* defaultPathExt = ".COM;.EXE;.BAT;.CMD";
constexpr const char* notFound = "exec: \"iw\": executable file not found in %PATH%";
// Expected when the only match lies in the working directory or under a relative entry, so that
// the user learns why a program that exists was not run.
constexpr const char* relativeOnly =
    "exec: \"iw\": cannot run executable found relative to current directory";

// One search for iw: the files that exist, the two variables, and either the path found or the
// error text. An empty pathExt stands for the default extensions.
struct SearchCase {
  const char* name;
  std::set<std::string> files;
  std::string searchPath;
  std::string pathExt;
  std::string found;  // empty: the failure below
  std::string failure;
};

class FindProgramWith : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FindProgramWith, Finds) {
  // Replaces the whole set, so files of an earlier row cannot affect this one.
  executables = GetParam().files;
  const auto result =
      findProgramWith("iw", GetParam().searchPath, GetParam().pathExt, fakeExecutable);
  if (GetParam().found.empty()) {
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), GetParam().failure);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, GetParam().found);
  }
}

// Directories are tried in PATH order and, within each, extensions in PATHEXT order. A match
// through a relative entry is not returned but does not end the search either: with .;bin;C:\tools
// the result is C:\tools\iw.exe. WorkingDirectoryRefused has no relative entry in its path and
// still expects the relative error, so the working directory is probed just to choose the message.
INSTANTIATE_TEST_SUITE_P(
    Table, FindProgramWith,
    ::testing::Values(
        SearchCase{"NotFound",
                   {R"(C:\tools\other.exe)"},
                   R"(C:\Windows;C:\tools)",
                   defaultPathExt,
                   "",
                   notFound},
        SearchCase{"EmptyPath", {R"(C:\tools\iw.exe)"}, "", defaultPathExt, "", notFound},
        SearchCase{"FirstDirectoryWins",
                   {R"(C:\a\iw.exe)", R"(C:\b\iw.exe)"},
                   R"(C:\a;C:\b)",
                   defaultPathExt,
                   R"(C:\a\iw.exe)",
                   ""},
        SearchCase{"PathExtOrderWithinADirectory",
                   {R"(C:\a\iw.com)", R"(C:\a\iw.exe)"},
                   R"(C:\a)",
                   defaultPathExt,
                   R"(C:\a\iw.com)",
                   ""},
        SearchCase{"PathExtOrderChanged",
                   {R"(C:\a\iw.com)", R"(C:\a\iw.exe)"},
                   R"(C:\a)",
                   ".EXE;.COM",
                   R"(C:\a\iw.exe)",
                   ""},
        SearchCase{"ExtensionOnlyFromPathExt", {R"(C:\a\iw.exe)"}, R"(C:\a)", ".COM", "", notFound},
        SearchCase{
            "OwnExtension", {R"(C:\a\iw.xyz)"}, R"(C:\a)", ".COM;.XYZ", R"(C:\a\iw.xyz)", ""},
        SearchCase{
            "BareNameIsNotAProgram", {R"(C:\a\iw)"}, R"(C:\a)", defaultPathExt, "", notFound},
        SearchCase{"DefaultPathExt", {R"(C:\a\iw.exe)"}, R"(C:\a)", "", R"(C:\a\iw.exe)", ""},
        SearchCase{"TrailingSeparator",
                   {R"(C:\a\iw.exe)"},
                   R"(C:\a\)",
                   defaultPathExt,
                   R"(C:\a\iw.exe)",
                   ""},
        SearchCase{"QuotedEntry",
                   {R"(C:\Program Files\iw\iw.exe)"},
                   R"(C:\Windows;"C:\Program Files\iw")",
                   defaultPathExt,
                   R"(C:\Program Files\iw\iw.exe)",
                   ""},
        SearchCase{"NetworkShare",
                   {R"(\\server\tools\iw.exe)"},
                   R"(\\server\tools)",
                   defaultPathExt,
                   R"(\\server\tools\iw.exe)",
                   ""},
        // The working directory is never searched, though Windows would
        // search it first.
        SearchCase{"WorkingDirectoryRefused",
                   {R"(.\iw.exe)"},
                   R"(C:\Windows)",
                   defaultPathExt,
                   "",
                   relativeOnly},
        SearchCase{
            "WorkingDirectoryRefusedWithDefaultExt", {R"(.\iw.com)"}, "", "", "", relativeOnly},
        SearchCase{"RelativeEntriesRefused",
                   {R"(bin\iw.exe)", R"(.\iw.exe)", R"(\tools\iw.exe)", R"(C:tools\iw.exe)"},
                   R"(bin;.;\tools;C:tools)",
                   defaultPathExt,
                   "",
                   relativeOnly},
        SearchCase{"AbsoluteEntryAfterARelativeOne",
                   {R"(.\iw.exe)", R"(bin\iw.exe)", R"(C:\tools\iw.exe)"},
                   R"(.;bin;C:\tools)",
                   defaultPathExt,
                   R"(C:\tools\iw.exe)",
                   ""}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

// A name with a directory part bypasses PATH: it is found with an empty path, and C:\other\iw
// fails although C:\tools, which is on the path, holds iw.exe. PATHEXT still applies, so
// C:\tools\iw gives C:\tools\iw.exe. A relative directory is accepted here because the caller
// named it.
TEST(FindProgramWith, NameWithADirectoryIsTakenAsItIs) {
  executables = {R"(C:\tools\iw.exe)", R"(tools\iw.exe)"};
  EXPECT_EQ(findProgramWith(R"(C:\tools\iw)", "", defaultPathExt, fakeExecutable).value(),
            R"(C:\tools\iw.exe)");
  // The name already ends in a listed extension and is found without a second one.
  EXPECT_EQ(findProgramWith(R"(C:\tools\iw.exe)", "", defaultPathExt, fakeExecutable).value(),
            R"(C:\tools\iw.exe)");
  EXPECT_EQ(findProgramWith(R"(tools\iw)", "", defaultPathExt, fakeExecutable).value(),
            R"(tools\iw.exe)");
  EXPECT_EQ(
      findProgramWith(R"(C:\other\iw)", R"(C:\tools)", defaultPathExt, fakeExecutable).error(),
      R"(exec: "C:\other\iw": no such executable file)");
  // An empty name fails with the ordinary not-found text, although the path has a valid directory.
  EXPECT_EQ(findProgramWith("", R"(C:\tools)", defaultPathExt, fakeExecutable).error(),
            R"(exec: "": executable file not found in %PATH%)");
}

}  // namespace
}  // namespace cindra::service
