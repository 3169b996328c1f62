#pragma once
// Temperatures of the ACPI thermal zones: the arithmetic of the answers, apart from the system
// calls, so that tests can feed it numbers.

#include <cstdint>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// An ACPI thermal zone's CurrentTemperature, tenths of a kelvin, in degrees
// Celsius: whole kelvin (the tenth dropped), less 273.15, cut to two
// decimals after adding half a hundredth. 3000 gives 26.85.
double celsiusFromTenthsKelvin(std::uint32_t tenthsKelvin);

}  // namespace cindra::hoststats
