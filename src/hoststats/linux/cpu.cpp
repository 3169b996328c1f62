// CPU busy percentage from the aggregate line of /proc/stat.
#include "hoststats/linux/cpu.hpp"

#include <array>
#include <optional>
#include <string>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "hoststats/cpu_percent.hpp"
#include "hoststats/hoststats.hpp"
#include "hoststats/linux/files.hpp"

namespace cindra::hoststats {

namespace {

// Clock ticks per second (USER_HZ), the unit of every CPU column.
constexpr double ticksPerSecond = 100;

// The previous reading of any caller; empty when it had no CPU line.
StoredCPUReading stored;

std::expected<CPUReading, std::string> takeReading() {
  thread_local FileBuffer buffer(procStatBound);
  const std::string path = procPath("stat");
  const auto text = readFirstLine(path, buffer);
  if (!text) return std::unexpected(describeError("read", path, text.error()));
  if (auto reading = parseProcStat(*text)) return *reading;
  return std::unexpected(path + ": no usable CPU line in " +
                         quoteForError(text->substr(0, text->find('\n'))));
}

double total(const CPUReading& r) {
  // The kernel counts guest time inside user and nice already, so the guest
  // terms come out again.
  const double sum = r.User + r.System + r.Idle + r.Nice + r.Iowait + r.Irq + r.Softirq + r.Steal +
                     r.Guest + r.GuestNice;
  return sum - r.Guest - r.GuestNice;
}

double busy(const CPUReading& r) {
  return total(r) - r.Idle - r.Iowait;
}

}  // namespace

// The first line sums all CPUs, in clock ticks:
//   cpu  7422 0 3026 1067083 824 0 580 5 0 0
//   cpu0 510 0 205 71049 62 0 113 0 0 0
// user nice system idle iowait irq softirq, then steal guest guest_nice on
// kernels that have them.
std::optional<CPUReading> parseProcStat(std::string_view text) {
  std::string_view rest = text;
  std::string_view line;
  if (!text::nextLine(rest, line, text::kernelFileLines)) return std::nullopt;
  std::array<std::string_view, 11> fields;
  std::size_t count = 0;
  for (std::string_view field; count < fields.size() && text::nextField(line, field);) {
    fields[count++] = field;
  }
  if (count < 8 || !fields[0].starts_with("cpu")) return std::nullopt;
  std::array<double, 10> seconds{};
  for (std::size_t i = 1; i < count; ++i) {
    const auto value = text::parseDecimal(fields[i]);
    if (!value) return std::nullopt;
    seconds[i - 1] = *value / ticksPerSecond;
  }
  return CPUReading{seconds[0], seconds[1], seconds[2], seconds[3], seconds[4],
                    seconds[5], seconds[6], seconds[7], seconds[8], seconds[9]};
}

double cpuPercent(const CPUReading& previous, const CPUReading& current) {
  return busyPercent(busy(previous), total(previous), busy(current), total(current));
}

// The same exchange as on Windows, except that a failed reading is stored
// (as no reading) here: the next call then has nothing to compare with.
void initialise() {
  auto reading = takeReading();
  stored.exchange(reading ? std::optional(*reading) : std::nullopt);
}

std::expected<double, std::string> readCPUPercent() {
  // Read before locking: the lock covers only the exchange and the sums.
  const auto reading = takeReading();
  std::optional<CPUReading> current = reading ? std::optional(*reading) : std::nullopt;
  const std::optional<CPUReading> previous = stored.exchange(current);
  if (previous && current) return cpuPercent(*previous, *current);
  if (!previous && !current) return std::unexpected(std::string());
  return std::unexpected("received two CPU counts: " + std::to_string(previous ? 1 : 0) +
                         " != " + std::to_string(current ? 1 : 0));
}

std::expected<CPUReading, std::string> readCPUTimes() {
  return takeReading();
}

}  // namespace cindra::hoststats
