#include "service/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  // A process group of its own, whose id is the child's: everything the
  // child starts is in it too, unless it leaves on purpose.
  void ownGroup() {
    posix_spawnattr_setpgroup(&attributes, 0);
    short flags = 0;
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }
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

// How often a quiet run looks whether its child has exited.
constexpr int exitCheckMs = 50;
// The most one read takes.
constexpr std::size_t readSize = 64 * 1024;
// The output of one run: pages mapped for the bound at once and unmapped
// when the run ends, so that what a large or cut-off run wrote never stays
// with the allocator. Only the pages written to take memory.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t capacity) : capacity_(capacity) {
    void* pages =
        ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) data_ = static_cast<char*>(pages);
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }

  explicit operator bool() const { return data_ != nullptr; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  char* end() { return data_ + size_; }
  void grow(std::size_t more) { size_ += more; }
  std::string text() const { return std::string(data_, size_); }

 private:
  const std::size_t capacity_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A started child in a process group of its own (its id is the child's).
// The child is left unreaped (a zombie once it exits) until finish(), so its
// id, and with it the group's, cannot pass to another process while the
// group is killed.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) : pid_(pid) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (!reaped_) finish();
  }

  // Whether the child has exited (looked at once more, left unreaped).
  bool hasExited() {
    if (exited_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // Nothing to wait for (which cannot happen while we hold it) counts
      // as gone.
      exited_ = errno == ECHILD;
      return exited_;
    }
    exited_ = info.si_pid == pid_;
    return exited_;
  }
  // As last seen by hasExited.
  bool exited() const { return exited_; }

  // SIGKILL to every process of the group, the child too if it is still
  // running.
  void killGroup() { ::kill(-pid_, SIGKILL); }

  // Kills the group, reaps the child and gives its wait status.
  int finish() {
    killGroup();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  const pid_t pid_;
  bool exited_ = false;
  bool reaped_ = false;
};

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
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t mostOutput) {
  reapDetached();
  auto path = findProgram(program);
  if (!path) return std::unexpected(path.error());

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return std::unexpected(quotedProgram(program) + ": pipe: " + std::strerror(errno));
  SpawnSetup setup;
  setup.nullInput();
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
  setup.nullOutput(2);
  setup.closeTheRest();
  setup.ownGroup();
  pid_t pid = 0;
  int rc = spawn(*path, args, setup, pid);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return std::unexpected("fork/exec " + *path + ": " + std::strerror(rc));
  }
  // Whatever happens from here on, the group goes and the child is reaped.
  RunningChild child(pid);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  // One byte more than the bound, to see that the output went past it.
  OutputBuffer output(mostOutput + 1);
  RunEnding ending = RunEnding::Output;
  std::string failure;
  if (!output) {
    ending = RunEnding::Failed;
    failure = std::string("output buffer: ") + std::strerror(errno);
  }
  while (ending == RunEnding::Output) {
    if (output.size() > mostOutput) {
      ending = RunEnding::TooLarge;
      break;
    }
    // A child that has exited ends the run, even while a process it left
    // behind still holds the output open: so the quiet spells are cut short
    // to look at the child.
    const int left = remainingMs();
    struct pollfd waitFor {
      pipeFds[0], POLLIN, 0
    };
    int ready = ::poll(&waitFor, 1, child.exited() ? left : std::min(left, exitCheckMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      ending = RunEnding::Failed;
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (ready == 0) {
      if (remainingMs() == 0) {
        ending = RunEnding::TooLong;
        break;
      }
      // The child is gone: what it left behind goes now, which ends the
      // output once the last holder of the pipe is dead.
      if (!child.exited() && child.hasExited()) child.killGroup();
      continue;
    }
    ssize_t n = ::read(pipeFds[0], output.end(), std::min(output.room(), readSize));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      ending = RunEnding::Failed;
      failure = std::string("read: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    output.grow(static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);

  // The output has ended; the child may still linger, so wait for it
  // within the same deadline.
  while (ending == RunEnding::Output && !child.hasExited()) {
    if (remainingMs() == 0) {
      ending = RunEnding::TooLong;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int status = child.finish();
  if (ending != RunEnding::Output)
    return std::unexpected(endedRunText(program, ending, timeout, mostOutput, failure));
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return std::unexpected(describeWaitStatus(status));
  return output.text();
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
