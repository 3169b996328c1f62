/*
 * Tracks one episode at a time through full(), paused() and left(), handing back the text of a log
 * line or nothing.
 */
#include "service/http/cap_episode.hpp"

#include "service/os/console_text.hpp"

namespace cindra::service {

void CapEpisode::full(std::chrono::steady_clock::time_point now) {
  // Repeated calls leave since_ alone, so the duration in left() counts from the episode's start.
  if (going_) return;
  going_ = true;
  paused_ = false;
  since_ = now;
}

std::optional<std::string> CapEpisode::paused() {
  if (!going_ || paused_) return std::nullopt;
  paused_ = true;
  return "http: " + std::to_string(cap_) +
         " connections open, the most kept at once; new ones wait until others close";
}

std::optional<std::string> CapEpisode::left(std::size_t open,
                                            std::chrono::steady_clock::time_point now) {
  // With a cap of 100 the threshold is 100 - 12 = 88: 88 open keeps the episode going, 87 ends it.
  if (!going_ || open >= resumeBelow_) return std::nullopt;
  going_ = false;
  if (!paused_) return std::nullopt;
  return "http: below the connection cap again after " + formatDuration(now - since_);
}

}  // namespace cindra::service
