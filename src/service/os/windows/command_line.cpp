/*
 * Turns a program name and its arguments into text that Windows can run, working only on the
 * strings passed in and on a file test supplied by the caller. The search splits PATHEXT and PATH
 * into lists, joins each directory with the name, and probes the resulting forms until one in an
 * absolute directory exists. The command line is built separately from the path found and the
 * argument vector. No state is kept between calls, and failures come back as error text.
 */
#include "service/os/windows/command_line.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace cindra::service {

namespace {

std::string notFound(std::string_view name) {
  return "exec: \"" + std::string(name) + "\": executable file not found in %PATH%";
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The extension of the last path element, "." included, or empty.
std::string_view extensionOf(std::string_view path) {
  // A dot counts only inside the last element: in "C:\a.b\tool" the dot at 4 lies before the
  // separator at 6, so there is no extension.
  const std::size_t element = path.find_last_of("\\/:");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (element != std::string_view::npos && dot < element)) {
    return {};
  }
  return path.substr(dot);
}

bool hasExtension(std::string_view path, const std::vector<std::string>& extensions) {
  const std::string_view extension = extensionOf(path);
  return !extension.empty() && std::ranges::any_of(extensions, [&](const std::string& known) {
    return text::equalsIgnoreCaseASCII(extension, known);
  });
}

// The first existing file among the forms of `base`: as given when it has a
// PATHEXT extension already, then with each extension appended.
std::string firstCandidate(const std::string& base, const std::vector<std::string>& extensions,
                           bool (*isExecutable)(const std::string&)) {
  // A known extension does not rule out the longer forms: if "tool.exe" is missing, "tool.exe.com"
  // and the rest are still tried. A name such as "tool.1", with an extension PATHEXT lacks, is
  // only tried with one appended.
  if (hasExtension(base, extensions) && isExecutable(base)) return base;
  for (const std::string& extension : extensions) {
    std::string candidate = base + extension;
    if (isExecutable(candidate)) return candidate;
  }
  // Empty means that no form exists; callers test for that.
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && !isSeparator(path.back())) path.push_back('\\');
  path.append(name);
  return path;
}

}  // namespace

std::string quoteArgument(std::string_view argument) {
  // An empty argument has to go through the quoting below, or it would vanish from the line and
  // shift the later ones.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    // A run of backslashes is held back until the character after it is known. For a\"b the run is
    // 1 when the quote arrives, so 1 * 2 + 1 = 3 backslashes precede it and the result is
    // "a\\\"b".
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: there they double,
    // and one more escapes the quote itself.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they double as well.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // An empty program still yields a pair of quotes, so the first argument is not read as the
  // program.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.append("\"").append(program).append("\"");
  } else {
    line.append(program);
  }
  for (const std::string& arg : args) line.append(" ").append(quoteArgument(arg));
  return line;
}

std::vector<std::string> pathExtensions(std::string_view pathExt) {
  std::vector<std::string> extensions;
  // The bound is inclusive so that an empty last entry is a valid substr; setting start one past
  // the end then stops the loop.
  for (std::size_t start = 0; start <= pathExt.size();) {
    std::size_t end = pathExt.find(';', start);
    if (end == std::string_view::npos) end = pathExt.size();
    const std::string_view entry = text::trimSpace(pathExt.substr(start, end - start));
    start = end + 1;
    // A lone "." is dropped too, since it would only add a dot to the name.
    if (entry.size() > 1 && entry.front() == '.') extensions.push_back(text::toLowerASCII(entry));
  }
  if (extensions.empty()) extensions = {".com", ".exe", ".bat", ".cmd"};
  return extensions;
}

std::vector<std::string> searchPathEntries(std::string_view searchPath) {
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (const char c : searchPath) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      // With C:\a;"C:\b;c" the quoted semicolon is kept, giving C:\a and C:\b;c.
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  // The last entry has no semicolon after it. An unclosed quote makes everything up to the end one
  // entry.
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

bool isAbsolutePath(std::string_view path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  const bool letter = path.size() >= 3 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' && isSeparator(path[2]);
}

std::expected<std::string, std::string> findProgramWith(std::string_view name,
                                                        std::string_view searchPath,
                                                        std::string_view pathExt,
                                                        bool (*isExecutable)(const std::string&)) {
  // Without this, an empty name would probe for files called just ".exe" in each directory.
  if (name.empty()) return std::unexpected(notFound(name));
  const std::vector<std::string> extensions = pathExtensions(pathExt);
  if (name.find_first_of("\\/:") != std::string_view::npos) {
    std::string found = firstCandidate(std::string(name), extensions, isExecutable);
    if (!found.empty()) return found;
    return std::unexpected("exec: \"" + std::string(name) + "\": no such executable file");
  }
  // Windows itself would look in the working directory first, and in
  // relative entries of PATH: a program planted there is never run, but
  // the text says why it was not.
  bool onlyRelative = !firstCandidate(joinPath(".", name), extensions, isExecutable).empty();
  for (const std::string& dir : searchPathEntries(searchPath)) {
    std::string found = firstCandidate(joinPath(dir, name), extensions, isExecutable);
    // A hit in a relative entry does not end the search: a later absolute entry can still supply
    // the program.
    if (found.empty()) continue;
    if (isAbsolutePath(dir)) return found;
    onlyRelative = true;
  }
  if (onlyRelative) {
    return std::unexpected("exec: \"" + std::string(name) +
                           "\": cannot run executable found relative to current directory");
  }
  return std::unexpected(notFound(name));
}

// Needs the path the lookup found, not the name asked for: "tool" shows no extension until PATHEXT
// has turned it into "tool.bat".
bool isBatchFile(std::string_view path) {
  const std::string_view extension = extensionOf(path);
  return text::equalsIgnoreCaseASCII(extension, ".bat") ||
         text::equalsIgnoreCaseASCII(extension, ".cmd");
}

}  // namespace cindra::service
