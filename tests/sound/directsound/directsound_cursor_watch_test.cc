// The watch over a static buffer, on made-up sequences of looks: what a
// buffer that plays to its end, one its device stops early once, over and
// over or takes away, and one whose cursor freezes show at each look, and
// what the watch answers.
#include "sound/directsound/directsound_cursor_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chime {
namespace {

using namespace std::chrono_literals;
using Kind = BufferAction::Kind;

// A second of 16-bit mono at 44100 Hz, then 125 ms of silence.
constexpr std::uint32_t kBytesPerSecond = 88200;
constexpr std::uint32_t kSoundBytes = 88200;
constexpr std::uint32_t kBufferBytes = kSoundBytes + 11026;

constexpr BufferStatus kPlaying = BufferStatus::kPlaying;
constexpr BufferStatus kStopped = BufferStatus::kStopped;
constexpr BufferStatus kLost = BufferStatus::kLost;
constexpr BufferStatus kUnknown = BufferStatus::kUnknown;
constexpr std::optional<std::uint32_t> kNoCursor;

struct Look {
  int ms;  // after the buffer was played from its start
  std::optional<std::uint32_t> cursor;
  BufferStatus status;
  Kind kind;
  std::uint32_t position = 0;  // of kPlayOn
  bool restore = false;
};

struct WatchCase {
  std::string name;
  std::vector<Look> looks;
};

// Looks every 10 ms from from_ms while the cursor moves steadily from
// from_cursor, the buffer playing, up to (not including) to_ms.
std::vector<Look> Playing(int from_ms, int to_ms, std::uint32_t from_cursor) {
  std::vector<Look> looks;
  for (int ms = from_ms; ms < to_ms; ms += 10) {
    const auto cursor = static_cast<std::uint32_t>(
        from_cursor + std::uint64_t{kBytesPerSecond} * (ms - from_ms) / 1000);
    looks.push_back({ms, cursor, kPlaying, Kind::kKeepPlaying});
  }
  return looks;
}

std::vector<Look> Then(std::vector<Look> looks, const std::vector<Look>& more) {
  looks.insert(looks.end(), more.begin(), more.end());
  return looks;
}

CursorWatch StartedWatch(SoundClock::time_point start) {
  CursorWatch watch;
  watch.sound_bytes = kSoundBytes;
  watch.buffer_bytes = kBufferBytes;
  watch.bytes_per_second = kBytesPerSecond;
  StartCursorWatch(watch, start);
  return watch;
}

void ExpectAnswers(CursorWatch& watch, SoundClock::time_point start,
                   const WatchCase& c) {
  for (std::size_t i = 0; i < c.looks.size(); ++i) {
    const Look& look = c.looks[i];
    const BufferAction action = NextBufferAction(
        watch, {look.cursor, look.status, start + look.ms * 1ms});
    ASSERT_EQ(action.kind, look.kind)
        << c.name << ", look " << i << " at " << look.ms << " ms";
    if (look.kind == Kind::kPlayOn) {
      EXPECT_EQ(action.position, look.position) << c.name << ", look " << i;
      EXPECT_EQ(action.restore, look.restore) << c.name << ", look " << i;
    }
  }
}

// Per case, looks that begin with a steadily moving cursor. A cursor at
// 300 ms is at byte 26460; 8820 bytes are 100 ms.
TEST(CursorWatchTest, AnswersEachLook) {
  const std::vector<Look> to_300ms = Playing(0, 310, 0);
  const WatchCase cases[] = {
      // A buffer that plays to its end stops with its cursor wrapped back
      // to 0.
      {"plays to its end, its cursor back at 0",
       Then(Playing(0, 1120, 0), {{1120, 0, kStopped, Kind::kStopped},
                                  {1130, 0, kStopped, Kind::kStopped}})},
      {"ends with its cursor in the silence",
       Then(Playing(0, 1010, 0),
            {{1010, kSoundBytes + 100, kStopped, Kind::kStopped}})},
      {"stopped early once: played on from its cursor",
       Then(to_300ms, Then({{310, 27000, kStopped, Kind::kPlayOn, 27000}},
                           Playing(320, 400, 27100)))},
      {"stopped where it was last seen",
       Then(to_300ms, {{310, 26460, kStopped, Kind::kPlayOn, 26460}})},
      {"stopped behind the cursor last seen",
       Then(to_300ms, {{310, 26000, kStopped, Kind::kStopped}})},
      {"stopped early without a cursor to play on from",
       Then(to_300ms, {{310, kNoCursor, kStopped, Kind::kStopped}})},
      {"lost: restored, refilled and played on from its cursor",
       Then(to_300ms, {{310, 27000, kLost, Kind::kPlayOn, 27000, true}})},
      {"lost without a cursor: played on from the one last seen",
       Then(to_300ms, {{310, kNoCursor, kLost, Kind::kPlayOn, 26460, true}})},
      {"lost past its sound",
       Then(Playing(0, 1010, 0), {{1010, kSoundBytes, kLost, Kind::kStopped}})},
      {"a status that cannot be read ends it",
       Then(to_300ms, {{310, 27000, kUnknown, Kind::kStopped},
                       {320, 27800, kPlaying, Kind::kStopped}})},
      {"playing without a cursor ends it",
       Then(to_300ms, {{310, kNoCursor, kPlaying, Kind::kStopped}})},
      // Three stops, each played on; the fourth ends the sound.
      {"stopped over and over",
       Then(to_300ms, {{310, 27000, kStopped, Kind::kPlayOn, 27000},
                       {320, 27900, kPlaying, Kind::kKeepPlaying},
                       {330, 28000, kStopped, Kind::kPlayOn, 28000},
                       {340, 28900, kPlaying, Kind::kKeepPlaying},
                       {350, 29000, kLost, Kind::kPlayOn, 29000, true},
                       {360, 29900, kPlaying, Kind::kKeepPlaying},
                       {370, 30000, kStopped, Kind::kStopped}})},
      // A stop is the device's only if it comes sooner than the rest of
      // the buffer would have lasted since the buffer was last seen
      // playing: last seen at byte 80000 (at 900 ms), 19226 bytes before
      // the buffer's end, 218 ms are left.
      {"stopped sooner than the rest of the buffer lasts",
       Then(Playing(0, 900, 0),
            {{900, 80000, kPlaying, Kind::kKeepPlaying},
             {1117, 80000, kStopped, Kind::kPlayOn, 80000}})},
      {"stopped later than the rest of the buffer lasts",
       Then(Playing(0, 900, 0), {{900, 80000, kPlaying, Kind::kKeepPlaying},
                                 {1119, 80000, kStopped, Kind::kStopped}})},
      // Frozen at 300 ms: the stall limit runs from the last move.
      {"frozen for the stall limit, then moving again",
       Then(to_300ms, {{1000, 26460, kPlaying, Kind::kKeepPlaying},
                       {2300, 26460, kPlaying, Kind::kKeepPlaying},
                       {2301, 26460, kPlaying, Kind::kStopped},
                       {2400, 26460, kPlaying, Kind::kStopped},
                       {2410, 27000, kPlaying, Kind::kKeepPlaying}})},
      {"stopped within the stall limit of its last move",
       Then(to_300ms, {{2000, 26460, kPlaying, Kind::kKeepPlaying},
                       {2300, 26460, kStopped, Kind::kPlayOn, 26460}})},
      {"stopped past the stall limit of its last move",
       Then(to_300ms, {{2000, 26460, kPlaying, Kind::kKeepPlaying},
                       {2301, 26460, kStopped, Kind::kStopped}})},
  };
  const SoundClock::time_point start{1h};
  for (const WatchCase& c : cases) {
    CursorWatch watch = StartedWatch(start);
    ExpectAnswers(watch, start, c);
  }
}

TEST(CursorWatchTest, AnswersStoppedUntilStarted) {
  const SoundClock::time_point start{1h};
  CursorWatch watch;
  watch.sound_bytes = kSoundBytes;
  watch.buffer_bytes = kBufferBytes;
  watch.bytes_per_second = kBytesPerSecond;
  EXPECT_EQ(NextBufferAction(watch, {0, kPlaying, start}).kind, Kind::kStopped);
  watch = StartedWatch(start);
  StopCursorWatch(watch);
  EXPECT_EQ(NextBufferAction(watch, {100, kPlaying, start + 10ms}).kind,
            Kind::kStopped);
}

// A new start forgets the stops of the play before: it may be played on
// three times again.
TEST(CursorWatchTest, StartsAfreshEachPlay) {
  const SoundClock::time_point start{1h};
  CursorWatch watch = StartedWatch(start);
  const WatchCase three_stops{"three stops",
                              {{10, 1000, kStopped, Kind::kPlayOn, 1000},
                               {20, 2000, kStopped, Kind::kPlayOn, 2000},
                               {30, 3000, kStopped, Kind::kPlayOn, 3000},
                               {40, 4000, kStopped, Kind::kStopped}}};
  ExpectAnswers(watch, start, three_stops);
  const SoundClock::time_point again = start + 1s;
  StartCursorWatch(watch, again);
  ExpectAnswers(watch, again, three_stops);
}

}  // namespace
}  // namespace chime
