// Cost of encoding one sample, as every open dashboard does once a second.

#include <benchmark/benchmark.h>

#include <string>

#include "service/live/metrics.hpp"
#include "service/live/metrics_json.hpp"

namespace {

// A busy access point: ten sensors (hwmon, thermal zone and drive keys) and
// five stations.
cindra::service::Metrics realisticSample() {
  cindra::service::Metrics m;
  m.Timestamp = 1717171717;
  m.CPUPercent = 23.076923076923077;
  m.RAMTotal = 3977887744;
  m.RAMUsed = 1249103872;
  m.RAMPercent = 31.40142862415221;
  m.DiskTotal = 62725623808;
  m.DiskUsed = 9374212096;
  m.DiskPercent = 14.944826404325963;
  m.Temps = {
      {"cpu_thermal", 48.686},    {"gpu_thermal", 47.712},   {"soc_thermal", 49.173},
      {"ddr_thermal", 44.3},      {"coretemp_core0", 51},    {"coretemp_core1", 52.5},
      {"coretemp_core2", 50.125}, {"coretemp_core3", 49.75}, {"nvme_composite", 38.85},
      {"rp1_adc_temp1", 42.117},
  };
  m.NetRx = 81234567890;
  m.NetTx = 12345678901;
  m.NetRxRate = 131072;
  m.NetTxRate = 20480;
  m.WiFiClients = {
      {"3c:22:fb:1a:07:9e", -41}, {"a4:83:e7:52:c1:0d", -58}, {"f0:18:98:6b:22:31", -63},
      {"dc:a6:32:0e:55:ab", -72}, {"60:f2:62:8d:10:c4", -80},
  };
  return m;
}

void encodeOneSample(benchmark::State& state) {
  const auto sample = realisticSample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = cindra::service::encodeMetrics(sample);
    benchmark::DoNotOptimize(encoded);
    bytes += encoded ? encoded->size() : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(encodeOneSample);
