#pragma once
// The ACPI thermal zones through WMI's scripting interface: the query on a
// thread of its own, one at a time in the whole process, and a bounded wait
// for it.

#include <oaidl.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// One instance of MSAcpi_ThermalZoneTemperature, as far as it is read. A
// null property leaves its field at zero.
struct ThermalZone {
  bool Active = false;
  std::uint32_t CriticalTripPoint = 0;
  std::uint32_t CurrentTemperature = 0;  // tenths of a kelvin
  std::string InstanceName;
};

// Exactly as sent, trailing blank included.
inline constexpr std::wstring_view thermalZoneQuery =
    L"SELECT Active, CriticalTripPoint, CurrentTemperature, InstanceName FROM "
    L"msAcpi_ThermalZoneTemperature ";

inline constexpr std::chrono::milliseconds thermalQueryWait{3000};

using ThermalZoneQuery = std::expected<std::vector<ThermalZone>, std::string> (*)();

// Runs the query on the calling thread: COM for the multithreaded apartment,
// the locator "WbemScripting.SWbemLocator", ConnectServer to "root/wmi",
// ExecQuery, then every instance's four properties by name. Everything is
// released and COM uninitialised again before it returns.
std::expected<std::vector<ThermalZone>, std::string> queryThermalZones();

// Runs `query` on a thread of its own, after any query still running in the
// process, and waits for it at most `wait`. A late query is left to finish
// and its result is dropped; the call fails without readings.
Temperatures readTemperaturesWith(ThermalZoneQuery query, std::chrono::milliseconds wait);

// One reading per zone, in the order given: the instance name (bounded as
// text::boundedKey bounds keys), and the temperature in degrees Celsius.
std::vector<TemperatureReading> readingsFromZones(const std::vector<ThermalZone>& zones);

// A property's value as its field's kind. Null (or empty) is zero; another
// kind is a failure naming the kind. Numbers may arrive as any integer kind:
// scripting hands a uint32 over as VT_I4, so its bits are the value.
std::expected<std::uint32_t, std::string> numberFromVariant(const VARIANT& value);
std::expected<bool, std::string> truthFromVariant(const VARIANT& value);
std::expected<std::string, std::string> textFromVariant(const VARIANT& value);

}  // namespace cindra::hoststats
