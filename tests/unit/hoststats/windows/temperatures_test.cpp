// The thermal-zone conversion.
#include "hoststats/windows/temperatures.hpp"

#include <gtest/gtest.h>

namespace cindra::hoststats {
namespace {

struct KelvinCase {
  std::uint32_t tenths;
  double celsius;
};

TEST(CelsiusFromTenthsKelvin, Table) {
  // The last digit is dropped before the conversion: 3032 and 3039 both count as 303 K, and 303 −
  // 273.15 gives 29.85. The largest uint32 likewise becomes 429496729 K and must not wrap.
  const KelvinCase cases[] = {
      {3000, 26.85},
      {3032, 29.85},
      {3039, 29.85},
      {2731, -0.14},
      {2730, -0.14},
      {2740, 0.85},
      {3731, 99.85},
      {0, -273.14},
      {9, -273.14},
      {10, -272.14},
      {4294967295u, 429496455.85},
  };
  for (const KelvinCase& c : cases) {
    EXPECT_DOUBLE_EQ(celsiusFromTenthsKelvin(c.tenths), c.celsius) << c.tenths;
  }
}

}  // namespace
}  // namespace cindra::hoststats
