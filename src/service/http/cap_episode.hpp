#pragma once
// The accept loop's episodes at the connection cap, for their two log lines.
// An episode begins when the table is full and ends once an eighth of the
// connections are gone, so that a crowd at the cap is logged once, not once
// per connection; its lines are written only when accepting had to pause in
// it (room made at once is no news). Used from the I/O thread only.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace cindra::service {

class CapEpisode {
 public:
  explicit CapEpisode(std::size_t cap) : cap_(cap), resumeBelow_(cap - cap / 8) {}

  // The table is full at `now`: an episode begins unless one is going on.
  void full(std::chrono::steady_clock::time_point now);
  // Accepting pauses, nothing being closed for room: the line to log at the
  // first pause of the episode.
  std::optional<std::string> paused();
  // `open` connections are left at `now`: the line to log when that ends an
  // episode in which accepting paused.
  std::optional<std::string> left(std::size_t open, std::chrono::steady_clock::time_point now);

  bool going() const { return going_; }

 private:
  std::size_t cap_;
  std::size_t resumeBelow_;
  bool going_ = false;
  bool paused_ = false;  // accepting paused in this episode
  std::chrono::steady_clock::time_point since_;
};

}  // namespace cindra::service
