#pragma once
// How often the sampler reads the temperatures while no stream is open.

#include <chrono>

namespace cindra::service {

// While no stream is open the temperatures are read only this often, and
// the samples in between carry the last reading. On Linux they are a few
// small sysfs files, read every second anyway; on Windows each reading is a
// whole COM and WMI exchange.
std::chrono::seconds unwatchedTemperaturePeriod();

}  // namespace cindra::service
