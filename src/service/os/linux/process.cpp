/*
 * Finds programs and starts them with posix_spawn, either capturing standard output and waiting
 * with a timeout, or leaving the child to run by itself. Both ways first reap finished detached
 * children, then look up the program, arrange its descriptors in a SpawnSetup and call spawn.
 * Children that nobody waits for stay in detachedChildren, shared under detachedLock, until a
 * later start reaps them. Failures come back as text in the std::expected.
 */
#include "service/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace cindra::service {

namespace {

std::string notFound(std::string_view name) {
  return "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
}

// The regular-file test is needed because access also grants X_OK on directories that may be
// searched. stat follows symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Signal names are lowercased to fit the message: SIGKILL's "Killed" becomes "signal: killed".
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "wait status " + std::to_string(status);
}

// Everything the child needs, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The service ignores SIGPIPE; its children get the default back, and
    // start with nothing blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal set and mask stored above take effect only when their flags are set here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void nullInput() { posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); }
  void nullOutput(int fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  }
  // Connections and the listener must not leak into the child.
  void closeTheRest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
};

std::mutex detachedLock;              // guards detachedChildren
std::vector<pid_t> detachedChildren;  // started without waiting, not yet reaped

// Reaps the detached children that have finished, without waiting for the
// others. Runs whenever a program is started, so no thread has to sit and
// wait for them.
void reapDetached() {
  std::lock_guard guard(detachedLock);
  std::erase_if(detachedChildren, [](pid_t child) {
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    // ECHILD means the process is no longer ours to reap, so its entry goes too. A result of 0
    // means it is still running, and the entry stays.
    return done == child || (done < 0 && errno == ECHILD);
  });
}

// The pointers borrow from `path` and `args`, so both must outlive the returned vector. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> argumentVector(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts `path` with `args` as `setup` arranges its descriptors; posix_spawn's
// result (0, or the error number).
int spawn(const std::string& path, const std::vector<std::string>& args, SpawnSetup& setup,
          pid_t& pid) {
  auto argv = argumentVector(path, args);
  return ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
}

}  // namespace

std::expected<std::string, std::string> findProgram(std::string_view name,
                                                    std::string_view searchPath,
                                                    bool (*isExecutable)(const std::string&)) {
  // A name with a slash is taken as a path and the search path is not consulted.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutable(path)) return path;
    return std::unexpected("exec: \"" + path + "\": no such executable file");
  }
  if (name.empty()) return std::unexpected(notFound(name));
  std::size_t start = 0;
  // For "/usr/bin:/bin" the passes cover 0 to 8 and 9 to 13; start then becomes 14, past the size
  // of 13, and the loop ends. An empty search path gets one pass, which the next check skips.
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string_view dir = searchPath.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries are passed over, so the working directory has no say in which
    // program a bare name runs.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    if (isExecutable(candidate)) return candidate;
  }
  return std::unexpected(notFound(name));
}

std::expected<std::string, std::string> findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH counts as empty, so only names with a slash can then be found.
  return findProgram(name, path != nullptr ? path : "", isExecutableFile);
}

std::expected<std::string, std::string> runAndCapture(std::string_view program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds timeout) {
  reapDetached();
  auto path = findProgram(program);
  if (!path) return std::unexpected(path.error());

  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile; a stray copy of
  // the write end would hold back the end of the output. The child's copy made by dup2 does not
  // inherit the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return std::unexpected("exec: \"" + std::string(program) + "\": pipe: " + std::strerror(errno));
  SpawnSetup setup;
  setup.nullInput();
  // The actions run in the order they are added: the pipe must be copied to descriptor 1 before
  // closeTheRest closes the original.
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
  setup.nullOutput(2);
  setup.closeTheRest();
  pid_t pid = 0;
  // The parent's write end is closed right after this, whatever the result, since read could not
  // report the end of the output while it stayed open.
  int rc = spawn(*path, args, setup, pid);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return std::unexpected("fork/exec " + *path + ": " + std::strerror(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Clamped at 0 because poll takes a negative timeout as no limit.
  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  std::string output;
  bool timedOut = false;
  char chunk[16384];
  for (;;) {
    struct pollfd waitFor {
      pipeFds[0], POLLIN, 0
    };
    int ready = ::poll(&waitFor, 1, remainingMs());
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out. A poll error ends the reading only, and the wait below still
    // decides the outcome.
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output: the last copy of the write end has been closed.
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);

  // The output has ended; the process may still linger, so wait for it
  // within the same deadline.
  int status = 0;
  // waitpid has no timeout of its own, so it is asked without blocking every 5 ms until the child
  // has exited or the time is up.
  while (!timedOut) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR)
      return std::unexpected(std::string("wait: ") + std::strerror(errno));
    if (remainingMs() == 0) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows reaps the child and
  // leaves no zombie. Output read so far is discarded.
  if (timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("exec: \"" + std::string(program) + "\": killed after " +
                           std::to_string(timeout.count()) + "ms without exiting");
  }
  // Output is returned only for exit status 0; otherwise the caller gets the status text alone.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return std::unexpected(describeWaitStatus(status));
  return output;
}

// Success means only that the program was started; how it ends is not reported.
std::expected<void, std::string> startDetached(std::string_view program,
                                               const std::vector<std::string>& args) {
  reapDetached();
  auto path = findProgram(program);
  if (!path) return std::unexpected(path.error());
  // As runAndCapture's start, with standard output on the null device
  // instead of a pipe, and no wait.
  SpawnSetup setup;
  setup.nullInput();
  setup.nullOutput(1);
  setup.nullOutput(2);
  setup.closeTheRest();
  pid_t pid = 0;
  int rc = spawn(*path, args, setup, pid);
  if (rc != 0) return std::unexpected("fork/exec " + *path + ": " + std::strerror(rc));
  // reapDetached has released this lock by now; the mutex is not recursive, so the two must not
  // nest.
  std::lock_guard guard(detachedLock);
  detachedChildren.push_back(pid);
  return {};
}

}  // namespace cindra::service
