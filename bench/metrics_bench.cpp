// What one sample costs, against a floor that only opens and reads the same
// files and makes the same statfs call, parsing nothing. The sample is meant
// to stay within about 1.3 times the floor. A second floor adds the directory
// listings of the temperature search, which no sample can skip: on a machine
// without sensors they are most of what a sample costs beyond the floor.
#if defined(__linux__)

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "hoststats/hoststats.hpp"
#include "hoststats/linux/cpu.hpp"
#include "hoststats/linux/files.hpp"
#include "hoststats/linux/memory.hpp"
#include "hoststats/linux/net_dev.hpp"
#include "service/devices/state.hpp"
#include "service/live/metrics.hpp"
#include "service/live/published_sample.hpp"
#include "service/live/sample_board.hpp"

namespace {

using cindra::common::joinPath;
using cindra::hoststats::glob;
using cindra::hoststats::globBelow;

struct FloorFiles {
  std::string Stat;                // only its first read is needed
  std::vector<std::string> Whole;  // read to the end
};

bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// The temperature files that a sample reads under `sys`: for hwmon each
// chip's name once, each input and the label files that exist; for thermal
// zones each type and temp.
std::vector<std::string> temperatureFiles(const std::string& sys) {
  std::vector<std::string> files;
  const auto chips = glob(joinPath(sys, "class/hwmon/hwmon*"));
  auto inputs = globBelow(chips, "temp*_input");
  if (inputs.empty()) inputs = globBelow(chips, "device/temp*_input");
  std::string lastDir;
  for (const std::string& input : inputs) {
    const std::string dir = input.substr(0, input.rfind('/'));
    if (dir != lastDir && exists(dir + "/name")) files.push_back(dir + "/name");
    lastDir = dir;
    files.push_back(input);
    const std::string file = input.substr(dir.size() + 1);
    const std::string label = dir + "/" + file.substr(0, file.find('_')) + "_label";
    if (exists(label)) files.push_back(label);
  }
  if (!inputs.empty()) return files;
  for (const std::string& zone : glob(joinPath(sys, "class/thermal/thermal_zone*"))) {
    files.push_back(zone + "/type");
    files.push_back(zone + "/temp");
  }
  return files;
}

void readFloor(const std::string& path, bool toTheEnd) {
  static char buffer[65536];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer, sizeof buffer) > 0 && toTheEnd) {
  }
  ::close(fd);
  benchmark::DoNotOptimize(buffer);
}

void floorOnce(const FloorFiles& files) {
  if (!files.Stat.empty()) readFloor(files.Stat, false);
  for (const std::string& path : files.Whole) readFloor(path, true);
  struct statfs status;
  benchmark::DoNotOptimize(::statfs("/", &status));
}

void useRealHost() {
  ::unsetenv("HOST_PROC");
  ::unsetenv("HOST_SYS");
}

void selectAndPrime(const char* device, cindra::service::RateTable& rates) {
  cindra::state::selectedDevice.replace(device);
  cindra::service::primeRates(rates);
  cindra::hoststats::initialise();
}

// One whole sample of this machine, with the loopback interface selected.
void BM_CollectMetrics(benchmark::State& state) {
  useRealHost();
  cindra::service::RateTable rates;
  selectAndPrime("lo", rates);
  for (auto _ : state) benchmark::DoNotOptimize(cindra::service::collectMetrics(rates));
}
BENCHMARK(BM_CollectMetrics);

// What the sampler does each second: the sample, its encoding and frames,
// and publishing it into the kept ring. Every stream then only writes it.
void BM_SamplerTick(benchmark::State& state) {
  useRealHost();
  cindra::service::RateTable rates;
  selectAndPrime("lo", rates);
  cindra::service::SampleBoard board;
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    board.publish(
        cindra::service::encodeSample(cindra::service::collectMetrics(rates), ++sequence));
  }
}
BENCHMARK(BM_SamplerTick);

// The floor of the sample above: the same files opened, read and closed,
// and the same statfs.
void BM_FloorOfCollectMetrics(benchmark::State& state) {
  useRealHost();
  FloorFiles files{"/proc/stat", {"/proc/meminfo", "/proc/net/dev"}};
  for (std::string& file : temperatureFiles("/sys")) files.Whole.push_back(std::move(file));
  state.SetLabel(std::to_string(files.Whole.size() - 2) + " temperature files");
  for (auto _ : state) floorOnce(files);
}
BENCHMARK(BM_FloorOfCollectMetrics);

// The floor plus the directory listings of the temperature search, which a
// sample cannot skip (every call looks afresh) but the floor above leaves out.
void BM_FloorWithListingsOfCollectMetrics(benchmark::State& state) {
  useRealHost();
  FloorFiles files{"/proc/stat", {"/proc/meminfo", "/proc/net/dev"}};
  for (std::string& file : temperatureFiles("/sys")) files.Whole.push_back(std::move(file));
  // The directories that the search lists, in its order.
  std::vector<std::string> dirs = {"/sys/class/hwmon"};
  const auto chips = glob("/sys/class/hwmon/hwmon*");
  dirs.insert(dirs.end(), chips.begin(), chips.end());
  if (globBelow(chips, "temp*_input").empty()) {
    for (const std::string& chip : chips) dirs.push_back(chip + "/device");
    if (globBelow(chips, "device/temp*_input").empty()) dirs.push_back("/sys/class/thermal");
  }
  state.SetLabel(std::to_string(dirs.size()) + " directories");
  alignas(8) static char records[8192];
  for (auto _ : state) {
    floorOnce(files);
    for (const std::string& dir : dirs) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
      if (fd < 0) continue;
      while (::getdents64(fd, records, sizeof records) > 0) {
      }
      ::close(fd);
    }
  }
}
BENCHMARK(BM_FloorWithListingsOfCollectMetrics);

// The sources one by one, to see where a sample's time goes, each beside
// the floor of its own file.
void BM_FloorOfStat(benchmark::State& state) {
  for (auto _ : state) readFloor("/proc/stat", false);
}
BENCHMARK(BM_FloorOfStat);

void BM_FloorOfMeminfo(benchmark::State& state) {
  for (auto _ : state) readFloor("/proc/meminfo", true);
}
BENCHMARK(BM_FloorOfMeminfo);

void BM_FloorOfNetDev(benchmark::State& state) {
  for (auto _ : state) readFloor("/proc/net/dev", true);
}
BENCHMARK(BM_FloorOfNetDev);

void BM_ReadCPUPercent(benchmark::State& state) {
  useRealHost();
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::readCPUPercent());
}
BENCHMARK(BM_ReadCPUPercent);

void BM_ReadMemory(benchmark::State& state) {
  useRealHost();
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::readMemory());
}
BENCHMARK(BM_ReadMemory);

void BM_ReadDiskUsage(benchmark::State& state) {
  const std::string root = "/";
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::readDiskUsage(root));
}
BENCHMARK(BM_ReadDiskUsage);

void BM_ReadTemperatures(benchmark::State& state) {
  useRealHost();
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::readTemperatures());
}
BENCHMARK(BM_ReadTemperatures);

void BM_ReadInterfaceCounters(benchmark::State& state) {
  useRealHost();
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::readInterfaceCounters());
}
BENCHMARK(BM_ReadInterfaceCounters);

// The parsers alone, on this machine's files read once.
std::string slurp(const char* path) {
  cindra::hoststats::FileBuffer buffer(cindra::hoststats::netDevBound);
  std::string text;
  if (auto content = cindra::hoststats::readWholeFile(path, buffer)) text = *content;
  return text;
}

void BM_ParseProcStat(benchmark::State& state) {
  const std::string text = slurp("/proc/stat");
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::parseProcStat(text));
}
BENCHMARK(BM_ParseProcStat);

void BM_ParseMeminfo(benchmark::State& state) {
  const std::string text = slurp("/proc/meminfo");
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::parseMeminfo(text));
}
BENCHMARK(BM_ParseMeminfo);

void BM_ParseNetDev(benchmark::State& state) {
  const std::string text = slurp("/proc/net/dev");
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::parseNetDev(text));
}
BENCHMARK(BM_ParseNetDev);

// This machine may have no sensors at all; the fixture tree has hwmon chips
// with labels, a link, and failures, so the hwmon path gets measured too.
void BM_ReadTemperaturesFixtureHwmon(benchmark::State& state) {
  const std::string sys = CINDRA_FIXTURES "/sys/hwmon";
  ::setenv("HOST_SYS", sys.c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(cindra::hoststats::readTemperatures());
  ::unsetenv("HOST_SYS");
}
BENCHMARK(BM_ReadTemperaturesFixtureHwmon);

void BM_FloorOfTemperaturesFixtureHwmon(benchmark::State& state) {
  const FloorFiles files{"", temperatureFiles(CINDRA_FIXTURES "/sys/hwmon")};
  state.SetLabel(std::to_string(files.Whole.size()) + " files");
  for (auto _ : state) {
    for (const std::string& path : files.Whole) readFloor(path, true);
  }
}
BENCHMARK(BM_FloorOfTemperaturesFixtureHwmon);

}  // namespace

#endif
