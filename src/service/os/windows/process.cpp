// The process runner on Windows: CreateProcessW with a quoted command line,
// the standard handles on NUL (or a pipe for the captured output), and only
// those handles inherited. A captured run lives in a job object of its own,
// which takes every process of the run with it when the run ends.
#include "service/os/process.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "common/windows/system_error.hpp"
#include "common/windows/wide_text.hpp"
#include "service/os/windows/command_line.hpp"

namespace cindra::service {

namespace {

// Longest command line CreateProcessW takes, in UTF-16 units.
constexpr std::size_t longestCommandLine = 32767;

// A kernel handle, closed on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::optional<std::wstring> environmentVariable(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  // The variable may change between the two calls; the second call's
  // length is what holds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD got =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) return std::nullopt;
    if (got < value.size()) {
      value.resize(got);
      return value;
    }
    value.resize(got);
  }
  return std::nullopt;
}

std::string environmentUTF8(const wchar_t* name) {
  const auto value = environmentVariable(name);
  return value ? text::toUTF8(*value) : std::string();
}

bool isExistingFile(const std::string& path) {
  const auto wide = text::toUTF16(path);
  if (!wide) return false;
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Where the standard handles of a child go.
struct ChildHandles {
  HANDLE Input;
  HANDLE Output;
  HANDLE Error;
};

// NUL, inheritable, for reading and writing.
std::expected<Handle, std::string> openNullDevice() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected("open NUL: " + common::lastErrorText());
  return nul;
}

// Checks the path that the lookup found for `program`.
std::expected<std::string, std::string> findRunnable(std::string_view program) {
  auto path = findProgram(program);
  if (path && isBatchFile(*path)) {
    return std::unexpected(quotedProgram(program) + ": " + *path +
                           ": batch files are not run, as cmd.exe would parse their arguments");
  }
  return path;
}

// Starts the program at `path` with the given standard handles, which are
// the only handles the child inherits, and in `job` when there is one (from
// before its first instruction, so all it starts is in the job too). The
// caller owns the process.
std::expected<Handle, std::string> start(std::string_view program, const std::string& path,
                                         const std::vector<std::string>& args,
                                         const ChildHandles& handles, HANDLE job = nullptr) {
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(quotedProgram(program) + ": an argument holds a NUL byte");
    }
  }
  const auto widePath = text::toUTF16(path);
  if (!widePath) return std::unexpected(quotedProgram(program) + ": path " + widePath.error());
  auto commandLine = text::toUTF16(buildCommandLine(path, args));
  if (!commandLine)
    return std::unexpected(quotedProgram(program) + ": arguments " + commandLine.error());
  if (commandLine->size() >= longestCommandLine) {
    return std::unexpected(quotedProgram(program) + ": command line too long");
  }

  // The handle list keeps everything else the process holds (sockets,
  // another run's pipe) out of the child, even while other threads start
  // programs of their own. It must not name a handle twice.
  HANDLE inherited[3];
  DWORD count = 0;
  for (HANDLE handle : {handles.Input, handles.Output, handles.Error}) {
    if (std::find(inherited, inherited + count, handle) == inherited + count) {
      inherited[count++] = handle;
    }
  }
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  auto listStorage = std::make_unique<std::byte[]>(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return std::unexpected(quotedProgram(program) + ": attribute list: " + common::lastErrorText());
  }
  struct ListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST List;
    ~ListCleanup() { ::DeleteProcThreadAttributeList(List); }
  } cleanup{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(quotedProgram(program) + ": handle list: " + common::lastErrorText());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.Input;
  startup.StartupInfo.hStdOutput = handles.Output;
  startup.StartupInfo.hStdError = handles.Error;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process{};
  // The application name is the path found above, so CreateProcessW does
  // no search of its own (which would begin in the working directory). A
  // console child gets no console window; it has no use for one.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (job != nullptr) flags |= CREATE_SUSPENDED;
  if (!::CreateProcessW(widePath->c_str(), commandLine->data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &process)) {
    return std::unexpected("fork/exec " + path + ": " + common::lastErrorText());
  }
  Handle child(process.hProcess);
  Handle thread(process.hThread);
  if (job != nullptr) {
    if (!::AssignProcessToJobObject(job, child.get())) {
      const std::string why = common::lastErrorText();
      ::TerminateProcess(child.get(), 1);
      return std::unexpected(quotedProgram(program) + ": job: " + why);
    }
    ::ResumeThread(thread.get());
  }
  return child;
}

// An anonymous pipe cannot be read with a time limit; a named one opened for
// overlapped reading can. The name is this process's own and the first
// instance, so nobody else's pipe is read by mistake.
struct OutputPipe {
  Handle Read;   // overlapped, not inheritable
  Handle Write;  // inheritable, for the child
};

std::expected<OutputPipe, std::string> createOutputPipe() {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\cindra-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
                            std::to_wstring(::GetTickCount64());
  OutputPipe pipe;
  pipe.Read = Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!pipe.Read) return std::unexpected("pipe: " + common::lastErrorText());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.Write = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.Write) return std::unexpected("pipe: " + common::lastErrorText());
  return pipe;
}

DWORD millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// A job whose processes all end when it is closed, or terminated.
std::expected<Handle, std::string> createJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected("job: " + common::lastErrorText());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return std::unexpected("job: " + common::lastErrorText());
  }
  return job;
}

// The run's pipe, process and job, read until the output ends, the deadline
// comes or the output passes `most` bytes. When the child exits while a
// process it started still holds the pipe, the job is ended, which ends the
// output.
struct CapturedRun {
  HANDLE Pipe;
  HANDLE Process;
  HANDLE Job;
};

RunEnding readUntilEnd(const CapturedRun& run, std::chrono::steady_clock::time_point deadline,
                       std::size_t most, std::string& output, std::string& failure) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    failure = "event: " + common::lastErrorText();
    return RunEnding::Failed;
  }
  bool exited = false;
  char chunk[16384];
  for (;;) {
    if (output.size() > most) return RunEnding::TooLarge;
    const DWORD room =
        static_cast<DWORD>(std::min<std::size_t>(sizeof chunk, most + 1 - output.size()));
    OVERLAPPED pending{};
    pending.hEvent = event.get();
    DWORD got = 0;
    if (!::ReadFile(run.Pipe, chunk, room, nullptr, &pending)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return RunEnding::Output;
      if (error != ERROR_IO_PENDING) {
        failure = "read: " + common::systemErrorText(error);
        return RunEnding::Failed;
      }
      for (;;) {
        const HANDLE waitFor[2] = {event.get(), run.Process};
        const DWORD woke =
            ::WaitForMultipleObjects(exited ? 1 : 2, waitFor, FALSE, millisecondsLeft(deadline));
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_OBJECT_0 + 1) {
          // The child is gone: what it left behind goes now.
          exited = true;
          ::TerminateJobObject(run.Job, 1);
          continue;
        }
        ::CancelIoEx(run.Pipe, &pending);
        // The buffer and the record must outlive the read: wait for the
        // cancellation to land.
        ::GetOverlappedResult(run.Pipe, &pending, &got, TRUE);
        return RunEnding::TooLong;
      }
    }
    if (!::GetOverlappedResult(run.Pipe, &pending, &got, FALSE)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return RunEnding::Output;
      failure = "read: " + common::systemErrorText(error);
      return RunEnding::Failed;
    }
    if (output.size() + got > output.capacity())
      output.reserve(std::min(std::max(output.size() + got, 2 * output.capacity()), most + 1));
    output.append(chunk, got);
  }
}

bool isExecutableCandidate(const std::string& path) {
  return isExistingFile(path);
}

}  // namespace

std::expected<std::string, std::string> findProgram(std::string_view name,
                                                    std::string_view searchPath,
                                                    bool (*isExecutable)(const std::string&)) {
  return findProgramWith(name, searchPath, environmentUTF8(L"PATHEXT"), isExecutable);
}

std::expected<std::string, std::string> findProgram(std::string_view name) {
  return findProgram(name, environmentUTF8(L"PATH"), isExecutableCandidate);
}

std::expected<std::string, std::string> runAndCapture(std::string_view program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t mostOutput) {
  // Looked up first, so that a missing program fails with the lookup's text
  // before any handle is made.
  const auto path = findRunnable(program);
  if (!path) return std::unexpected(path.error());
  auto nul = openNullDevice();
  if (!nul) return std::unexpected(quotedProgram(program) + ": " + nul.error());
  auto pipe = createOutputPipe();
  if (!pipe) return std::unexpected(quotedProgram(program) + ": " + pipe.error());

  auto job = createJob();
  if (!job) return std::unexpected(quotedProgram(program) + ": " + job.error());

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto process =
      start(program, *path, args, {nul->get(), pipe->Write.get(), nul->get()}, job->get());
  // The child holds its own copy now; ours would keep the pipe from ending.
  pipe->Write.reset();
  nul->reset();
  if (!process) return std::unexpected(process.error());

  std::string output, failure;
  output.reserve(std::min<std::size_t>(mostOutput + 1, 64 * 1024));
  RunEnding ending = readUntilEnd({pipe->Read.get(), process->get(), job->get()}, deadline,
                                  mostOutput, output, failure);
  // The output has ended; the child may still linger, so wait for it
  // within the same deadline.
  if (ending == RunEnding::Output &&
      ::WaitForSingleObject(process->get(), millisecondsLeft(deadline)) != WAIT_OBJECT_0) {
    ending = RunEnding::TooLong;
  }
  // Whatever is left of the run goes, the child too unless it has exited.
  ::TerminateJobObject(job->get(), 1);
  job->reset();
  if (ending != RunEnding::Output) {
    // Termination is asynchronous; a process that will not die is left to
    // the system rather than holding up the caller for good.
    ::WaitForSingleObject(process->get(), 5000);
    return std::unexpected(endedRunText(program, ending, timeout, mostOutput, failure));
  }
  DWORD status = 0;
  if (!::GetExitCodeProcess(process->get(), &status)) {
    return std::unexpected("wait: " + common::lastErrorText());
  }
  if (status != 0) return std::unexpected("exit status " + std::to_string(status));
  return output;
}

std::expected<void, std::string> startDetached(std::string_view program,
                                               const std::vector<std::string>& args) {
  const auto path = findRunnable(program);
  if (!path) return std::unexpected(path.error());
  auto nul = openNullDevice();
  if (!nul) return std::unexpected(quotedProgram(program) + ": " + nul.error());
  // Windows keeps no zombie: closing our handle is all the reaping there is.
  auto process = start(program, *path, args, {nul->get(), nul->get(), nul->get()});
  if (!process) return std::unexpected(process.error());
  return {};
}

}  // namespace cindra::service
