#pragma once
// How often the sampler reads the temperatures while no stream is open, and
// how long a reading of them is waited for.

#include <chrono>

namespace cindra::service {

// While no stream is open the temperatures are read only this often, and
// the samples in between carry the last reading. On Linux they are a few
// small sysfs files, read every second anyway; on Windows each reading is a
// whole COM and WMI exchange.
std::chrono::seconds unwatchedTemperaturePeriod();

// How long a sample (or a scrape) waits for the temperatures before it goes
// out without them. On Linux the wait of the other sources; on
// Windows a little more than the WMI query's own wait, which bounds it
// already.
std::chrono::milliseconds temperatureWait();

}  // namespace cindra::service
