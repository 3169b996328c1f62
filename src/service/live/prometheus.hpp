#pragma once
// The host statistics in the Prometheus text exposition format
// (version 0.0.4), so that many boards can be watched by one Prometheus.

#include <string>
#include <string_view>

namespace cindra::service {

inline constexpr std::string_view prometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// A label value as valid UTF-8 (invalid bytes become U+FFFD) with
// backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

// One exposition from fresh readings. Takes the CPU counters without touching
// the stored reading of the busy percentage, and never touches the traffic
// memory of the samples, so scraping changes no figure a dashboard shows.
std::string renderPrometheus();

}  // namespace cindra::service
