// Opens N WebSocket streams to a running cindra on loopback, holds them for a
// while and prints what a dashboard would feel: samples per stream per
// second, each sample's delay against its one-second slot, and the server's
// CPU time and resident memory per stream (read from /proc/PID). Before the
// streams open it measures the server with nobody watching, and what only
// reading the kernel files of one sample costs (the floor that the server's
// CPU per delivered sample is compared with). At the end it asks for
// /history and prints how many samples it holds and their size.
//
//   cindra_stream_load --pid PID --streams 1000 --seconds 30 [--port 6969]
//                      [--idle-seconds 10] [--select eth0,wlan0 --select-every 3]
//
// With --select the client also changes the selected interface every few
// seconds, cycling through the names (the soak run).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Arrivals of one sample (by its ts) across every stream.
struct Arrivals {
  std::size_t Count = 0;
  double First = 0, Last = 0;  // wall-clock seconds
};

// What one client thread saw; merged after the window.
struct Figures {
  std::vector<double> delaysMs;
  std::size_t samples = 0;
  std::size_t opened = 0;
  std::size_t failed = 0;
  std::size_t payloadBytes = 0;  // of the last sample seen
  std::map<long long, Arrivals> byTs;
};

// Set by the main thread: arrivals count from here (wall-clock seconds).
std::atomic<double> windowFrom{1e300};
std::atomic<std::size_t> openedTotal{0}, failedTotal{0};

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The ts of a sample's payload ({"ts":1766115000,...); -1 without one.
long long payloadTs(std::string_view payload) {
  auto at = payload.find("\"ts\":");
  if (at == std::string_view::npos) return -1;
  return std::atoll(std::string(payload.substr(at + 5, 20)).c_str());
}

// Voluntary and involuntary context switches of every thread of a process:
// each is a wake-up or a preemption.
long long contextSwitches(int pid) {
  long long total = 0;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::atoll(line.c_str() + line.find(':') + 1);
  }
  return total;
}

double tickSeconds(int pid);

// Time on a CPU of every thread of a process, in seconds, to the
// nanosecond (the scheduler's own count; /proc/PID/stat counts 10 ms ticks,
// too coarse for an idle server).
double cpuSeconds(int pid) {
  double total = 0;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total > 0 ? total : tickSeconds(pid);
}

// The files one sample reads on this machine (the server runs on the real
// /proc and /sys here): the first read of stat, meminfo and net/dev whole,
// every hwmon temperature input with its chip's name and its label, and a
// statfs of "/". Only opened, read and closed: nothing parsed.
struct Floor {
  std::vector<std::string> Whole;
  double secondsPerSample = 0;
};

Floor measureFloor() {
  Floor floor;
  floor.Whole = {"/proc/meminfo", "/proc/net/dev"};
  std::error_code error;
  std::vector<std::filesystem::path> chips;
  for (const auto& chip : std::filesystem::directory_iterator("/sys/class/hwmon", error))
    chips.push_back(chip.path());
  std::sort(chips.begin(), chips.end());
  for (const auto& chip : chips) {
    std::vector<std::string> inputs;
    for (const auto& file : std::filesystem::directory_iterator(chip, error)) {
      std::string name = file.path().filename().string();
      if (name.starts_with("temp") && name.ends_with("_input")) inputs.push_back(name);
    }
    std::sort(inputs.begin(), inputs.end());
    if (!inputs.empty()) floor.Whole.push_back((chip / "name").string());
    for (const std::string& input : inputs) {
      floor.Whole.push_back((chip / input).string());
      const std::string label = (chip / (input.substr(0, input.find('_')) + "_label")).string();
      if (std::filesystem::exists(label, error)) floor.Whole.push_back(label);
    }
  }
  static char buffer[65536];
  auto once = [&] {
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::read(fd, buffer, sizeof buffer);
      ::close(fd);
    }
    for (const std::string& path : floor.Whole) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
    struct statfs status;
    (void)::statfs("/", &status);
  };
  constexpr int rounds = 5000;
  for (int i = 0; i < 200; ++i) once();
  const double start = cpuSeconds(static_cast<int>(::getpid()));
  for (int i = 0; i < rounds; ++i) once();
  floor.secondsPerSample = (cpuSeconds(static_cast<int>(::getpid())) - start) / rounds;
  return floor;
}

// GET /history: how many samples the server keeps, and their bytes.
std::pair<std::size_t, std::size_t> historyFigures(const tcp::endpoint& server) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(server, error);
  if (error) return {0, 0};
  std::string request =
      "GET /history HTTP/1.1\r\nHost: 127.0.0.1:6969\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), error);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), error);
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return {0, 0};
  std::size_t samples = 0;
  for (auto at = answer.find("{\"ts\":", body); at != std::string::npos;
       at = answer.find("{\"ts\":", at + 1))
    ++samples;
  return {samples, answer.size() - body - 4};
}

// utime + stime of a process, in seconds.
double tickSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(content.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

asio::awaitable<void> stream(tcp::endpoint server, Clock::time_point start, Clock::time_point until,
                             Figures& figures) {
  auto executor = co_await asio::this_coro::executor;
  {
    // Staggered, so that the listener's backlog never overflows.
    asio::steady_timer wait(executor, start);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  tcp::socket socket(executor);
  auto [connectError] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connectError) {
    ++figures.failed;
    ++failedTotal;
    co_return;
  }
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:6969\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::string buffer;
  auto [headError, headBytes] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (headError || !buffer.starts_with("HTTP/1.1 101")) {
    ++figures.failed;
    ++failedTotal;
    co_return;
  }
  auto upgraded = Clock::now();
  buffer.erase(0, headBytes);
  ++figures.opened;
  ++openedTotal;

  std::size_t received = 0;
  char chunk[8192];
  while (Clock::now() < until) {
    const double arrived = wallNow();
    // Whole frames out of the buffer; one final text frame per sample.
    for (;;) {
      if (buffer.size() < 2) break;
      std::size_t length = static_cast<unsigned char>(buffer[1]) & 0x7F, header = 2;
      if (length == 126) {
        if (buffer.size() < 4) break;
        length =
            (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
        header = 4;
      } else if (length == 127) {
        if (buffer.size() < 10) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buffer[i]);
        header = 10;
      }
      if (buffer.size() < header + length) break;
      bool final = static_cast<unsigned char>(buffer[0]) & 0x80;
      const long long ts =
          payloadTs(std::string_view(buffer).substr(header, std::min<std::size_t>(length, 32)));
      figures.payloadBytes = length;
      buffer.erase(0, header + length);
      if (!final) continue;
      ++received;
      if (arrived < windowFrom.load(std::memory_order_relaxed)) continue;
      auto slot = upgraded + std::chrono::seconds(received);
      figures.delaysMs.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - slot).count());
      ++figures.samples;
      if (ts >= 0) {
        Arrivals& at = figures.byTs[ts];
        if (at.Count == 0 || arrived < at.First) at.First = arrived;
        if (arrived > at.Last) at.Last = arrived;
        ++at.Count;
      }
    }
    auto [error, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    buffer.append(chunk, n);
  }
}

// GET /set/NAME on a fresh connection every `every`, cycling the names.
asio::awaitable<void> selectLoop(tcp::endpoint server, std::vector<std::string> names,
                                 std::chrono::seconds every, Clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (std::size_t i = 0; Clock::now() < until; ++i) {
    tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (!error) {
      std::string request = "GET /set/" + names[i % names.size()] +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(request),
                                 asio::as_tuple(asio::use_awaitable));
      std::string answer;
      co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                asio::as_tuple(asio::use_awaitable));
    }
    timer.expires_after(every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  int pid = 0, streams = 1000, seconds = 30, port = 6969, selectEvery = 3, idleSeconds = 10;
  std::vector<std::string> selections;
  bool history = true;  // ask for /history at the end (--history 0: not cindra)
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--select") {
      std::string list = argv[i + 1];
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) selections.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
    if (flag == "--select-every") selectEvery = value;
    if (flag == "--pid") pid = value;
    if (flag == "--streams") streams = value;
    if (flag == "--seconds") seconds = value;
    if (flag == "--port") port = value;
    if (flag == "--idle-seconds") idleSeconds = value;
    if (flag == "--history") history = value != 0;
  }
  if (pid == 0) {
    std::fprintf(stderr, "usage: %s --pid PID [--streams N] [--seconds S] [--port P]\n", argv[0]);
    return 2;
  }
  // Enough descriptors for the streams in this process.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(streams) + 256);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // Nobody watching: the sampler alone.
  const double idleStart = cpuSeconds(pid);
  const long long idleSwitches = contextSwitches(pid);
  const auto idleFrom = Clock::now();
  const Floor floor = measureFloor();
  std::this_thread::sleep_until(idleFrom + std::chrono::seconds(idleSeconds));
  const double idleWindow = std::chrono::duration<double>(Clock::now() - idleFrom).count();
  const double idleCores = (cpuSeconds(pid) - idleStart) / idleWindow;
  const double idleWakeups = static_cast<double>(contextSwitches(pid) - idleSwitches) / idleWindow;
  long rssBefore = residentKiB(pid);

  // A few client threads, so that reading 10,000 sockets after each sample
  // does not itself spread the arrivals.
  const int threads = std::clamp(streams / 500, 2, 8);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Figures> perThread(static_cast<std::size_t>(threads));
  const auto openFrom = Clock::now();
  const auto openBy = openFrom + std::chrono::seconds(streams / 2000 + 5);
  const auto until =
      openBy + std::chrono::seconds(5) + std::chrono::seconds(seconds) + std::chrono::seconds(2);
  for (int t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (int i = 0; i < streams; ++i) {
    auto start = openFrom + std::chrono::milliseconds(100 * (i / 200));
    asio::co_spawn(*contexts[static_cast<std::size_t>(i % threads)],
                   stream(server, start, until, perThread[static_cast<std::size_t>(i % threads)]),
                   asio::detached);
  }
  std::vector<std::thread> running;
  for (auto& context : contexts) running.emplace_back([&context] { context->run(); });
  while (openedTotal + failedTotal < static_cast<std::size_t>(streams) && Clock::now() < openBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Settle (the server gives back what the handshakes left), then measure
  // a window of `seconds` with every stream open.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long rssOpen = residentKiB(pid);
  double cpuStart = cpuSeconds(pid);
  long long switchesStart = contextSwitches(pid);
  auto windowStart = Clock::now();
  const double windowWall = wallNow();
  windowFrom = windowWall;
  const auto windowEnd = windowStart + std::chrono::seconds(seconds);
  asio::io_context selecting(1);
  if (!selections.empty()) {
    asio::co_spawn(selecting,
                   selectLoop(server, selections, std::chrono::seconds(selectEvery), windowEnd),
                   asio::detached);
    running.emplace_back([&selecting] { selecting.run(); });
  }
  std::this_thread::sleep_until(windowEnd);
  long rssEnd = residentKiB(pid);
  double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
  double cpu = cpuSeconds(pid) - cpuStart;
  const double wakeups = static_cast<double>(contextSwitches(pid) - switchesStart) / window;
  // Arrivals after the window's end are not counted by the figures below.
  const double windowEndWall = wallNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& context : contexts) context->stop();
  selecting.stop();
  for (auto& thread : running) thread.join();

  Figures figures;
  for (auto& part : perThread) {
    figures.opened += part.opened;
    figures.failed += part.failed;
    figures.samples += part.samples;
    figures.payloadBytes = std::max(figures.payloadBytes, part.payloadBytes);
    figures.delaysMs.insert(figures.delaysMs.end(), part.delaysMs.begin(), part.delaysMs.end());
    for (const auto& [ts, at] : part.byTs) {
      Arrivals& all = figures.byTs[ts];
      if (all.Count == 0 || at.First < all.First) all.First = at.First;
      all.Last = std::max(all.Last, at.Last);
      all.Count += at.Count;
    }
  }
  // The samples published inside the window: each should reach every
  // stream. The spread from its first arrival to its last is the time from
  // its publication to its last delivery (the first viewer has it at once);
  // against the second its ts names, it also holds the sampling itself.
  std::vector<double> spreadMs, sinceSecondMs;
  std::size_t complete = 0, partial = 0;
  for (const auto& [ts, at] : figures.byTs) {
    if (static_cast<double>(ts) < windowWall || static_cast<double>(ts) + 1.0 > windowEndWall)
      continue;
    if (at.Count >= figures.opened)
      ++complete;
    else
      ++partial;
    spreadMs.push_back((at.Last - at.First) * 1e3);
    sinceSecondMs.push_back((at.Last - static_cast<double>(ts)) * 1e3);
  }
  // The window's samples only, for the rates.
  std::size_t samples = 0;
  for (const auto& [ts, at] : figures.byTs)
    if (static_cast<double>(ts) + 0.5 < windowEndWall) samples += at.Count;
  if (figures.byTs.empty()) samples = figures.samples;
  auto delays = figures.delaysMs;

  std::printf("streams opened          %zu (failed %zu)\n", figures.opened, figures.failed);
  std::printf("window                  %.1f s\n", window);
  std::printf("samples per stream/s    %.3f\n",
              figures.opened ? static_cast<double>(samples) / figures.opened / window : 0.0);
  std::printf("every stream got it     %zu samples of %zu\n", complete, complete + partial);
  std::printf("delay vs slot p50       %.1f ms\n", percentile(delays, 0.50));
  std::printf("delay vs slot p99       %.1f ms\n", percentile(delays, 0.99));
  std::printf("publish to last p50     %.2f ms\n", percentile(spreadMs, 0.50));
  std::printf("publish to last p99     %.2f ms\n", percentile(spreadMs, 0.99));
  std::printf("ts second to last p99   %.2f ms\n", percentile(sinceSecondMs, 0.99));
  const double perSample = samples ? cpu / static_cast<double>(samples) : 0.0;
  std::printf("server CPU per message  %.2f µs\n", perSample * 1e6);
  std::printf("raw-read floor          %.2f µs per sample (%zu files and a statfs)\n",
              floor.secondsPerSample * 1e6, floor.Whole.size() + 1);
  std::printf("server CPU              %.3f cores\n", cpu / window);
  std::printf("server wake-ups         %.1f /s\n", wakeups);
  std::printf("server CPU, no viewer   %.4f %% of a core (%d s before the streams)\n",
              idleCores * 100, idleSeconds);
  std::printf("server wake-ups, idle   %.2f /s\n", idleWakeups);
  std::printf("samples delivered       %zu\n", samples);
  std::printf(
      "server RSS              %ld KiB idle, %ld KiB with the streams open, %ld KiB at the end\n",
      rssBefore, rssOpen, rssEnd);
  const double perStream =
      figures.opened ? static_cast<double>(rssOpen - rssBefore) / figures.opened : 0.0;
  std::printf("server RSS per stream   %.2f KiB\n", perStream);
  if (history) {
    const auto [kept, keptBytes] = historyFigures(server);
    std::printf("history                 %zu samples, %zu bytes\n", kept, keptBytes);
  }
  // One line for the scripts that set runs side by side.
  std::printf(
      "RESULT streams=%zu cores=%.4f us_per_message=%.3f wakeups=%.2f kib_per_stream=%.3f "
      "p99_ms=%.3f complete=%zu partial=%zu idle_cores=%.6f idle_wakeups=%.3f payload=%zu\n",
      figures.opened, cpu / window, perSample * 1e6, wakeups, perStream, percentile(spreadMs, 0.99),
      complete, partial, idleCores, idleWakeups, figures.payloadBytes);
  return 0;
}
