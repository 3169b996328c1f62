#pragma once
// The JSON form of a sample.

#include <expected>
#include <string>

#include "service/live/metrics.hpp"

namespace cindra::service {

// The compact JSON object of a sample (no line feed). Fails only for a float
// that is not finite: "json: unsupported value: NaN" (or +Inf, -Inf).
std::expected<std::string, std::string> encodeMetrics(const Metrics& sample);

}  // namespace cindra::service
