// The episodes at the connection cap, driven with explicit time points.
#include "service/http/cap_episode.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

using namespace std::chrono_literals;
const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
const std::string pauseLine =
    "http: 96 connections open, the most kept at once; new ones wait until others close";

TEST(CapEpisode, LogsThePauseOnceAndTheEndOnceAnEighthHasGone) {
  CapEpisode episode(96);
  episode.full(t0);
  EXPECT_EQ(episode.paused(), pauseLine);
  // Full again and paused again in the same episode: nothing new.
  episode.full(t0 + 1s);
  EXPECT_EQ(episode.paused(), std::nullopt);
  // 84 = 96 - 96/8 still counts as at the cap.
  EXPECT_EQ(episode.left(95, t0 + 2s), std::nullopt);
  EXPECT_EQ(episode.left(84, t0 + 3s), std::nullopt);
  EXPECT_TRUE(episode.going());
  // The duration runs from the first time the table was full.
  EXPECT_EQ(episode.left(83, t0 + 90s), "http: below the connection cap again after 1m30s");
  EXPECT_FALSE(episode.going());
  EXPECT_EQ(episode.left(10, t0 + 91s), std::nullopt);
  // A new episode has lines of its own.
  episode.full(t0 + 100s);
  EXPECT_EQ(episode.paused(), pauseLine);
  EXPECT_EQ(episode.left(0, t0 + 100s + 1500ms), "http: below the connection cap again after 1.5s");
}

TEST(CapEpisode, AnEpisodeWithoutAPauseIsNotLogged) {
  CapEpisode episode(96);
  episode.full(t0);
  EXPECT_EQ(episode.left(10, t0 + 5s), std::nullopt);
  EXPECT_FALSE(episode.going());
  // Pausing outside an episode logs nothing either.
  EXPECT_EQ(episode.paused(), std::nullopt);
  EXPECT_EQ(episode.left(0, t0 + 6s), std::nullopt);
}

TEST(CapEpisode, ASmallCapEndsAtTheFirstClose) {
  CapEpisode episode(3);
  episode.full(t0);
  EXPECT_EQ(episode.paused(),
            "http: 3 connections open, the most kept at once; new ones wait until others close");
  EXPECT_EQ(episode.left(2, t0 + 250ms), "http: below the connection cap again after 250ms");
}

}  // namespace
}  // namespace cindra::service
