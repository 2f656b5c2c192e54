// The end of a sound in a static buffer, on made-up sequences of looks: what a
// buffer that plays to its end, one its device stops early once, over and
// over or takes away, and one whose cursor freezes show at each look, and
// what the end answers.
#include "sound/directsound/directsound_end.h"

#include <gtest/gtest.h>

#include <iterator>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounds.h"

namespace chime::directsound {
namespace {

using namespace std::chrono_literals;
using Kind = Action::Kind;

// A second of 16-bit mono at 44100 Hz, then 500 ms of silence.
constexpr std::uint32_t kBytesPerSecond = 88200;
constexpr std::uint32_t kSoundBytes = 88200;
constexpr std::uint32_t kBufferBytes = kSoundBytes + 44100;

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

End StartedWatch(SoundClock::time_point start) {
  End end;
  end.sound_bytes = kSoundBytes;
  end.buffer_bytes = kBufferBytes;
  end.bytes_per_second = kBytesPerSecond;
  NoteStarted(end, start);
  return end;
}

void ExpectAnswers(End& end, SoundClock::time_point start,
                   const WatchCase& c) {
  for (std::size_t i = 0; i < c.looks.size(); ++i) {
    const Look& look = c.looks[i];
    const Action action = NextAction(
        end, {look.cursor, look.status, start + look.ms * 1ms});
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
TEST(DirectSoundEndTest, AnswersEachLook) {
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
      // playing: last seen at byte 80000 (at 900 ms), 52300 bytes before
      // the buffer's end, 593 ms are left.
      {"stopped sooner than the rest of the buffer lasts",
       Then(Playing(0, 900, 0),
            {{900, 80000, kPlaying, Kind::kKeepPlaying},
             {1492, 80000, kStopped, Kind::kPlayOn, 80000}})},
      {"stopped later than the rest of the buffer lasts",
       Then(Playing(0, 900, 0), {{900, 80000, kPlaying, Kind::kKeepPlaying},
                                 {1494, 80000, kStopped, Kind::kStopped}})},
      // Playing, its cursor past the sound and 125 ms of silence at the
      // pace of 10 ms steps: 99225 bytes.
      {"ends once its cursor has passed the sound and the tail",
       Then(Playing(0, 1120, 0), {{1125, 99224, kPlaying, Kind::kKeepPlaying},
                                  {1130, 99225, kPlaying, Kind::kStopped},
                                  {1140, 100000, kPlaying, Kind::kStopped}})},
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
    End end = StartedWatch(start);
    ExpectAnswers(end, start, c);
  }
}

// A cursor's moves: when, in microseconds after the buffer was played, it
// showed which byte.
struct Move {
  std::int64_t us;
  std::uint32_t cursor;
};

constexpr std::uint32_t kFrameBytes = 2;

// Moves of step_us every step_us, each by as long.
std::vector<Move> Steady(std::int64_t step_us, std::int64_t until_us) {
  std::vector<Move> moves;
  for (std::int64_t us = step_us; us <= until_us; us += step_us) {
    moves.push_back(
        {us, static_cast<std::uint32_t>(kBytesPerSecond * us / 1000000)});
  }
  return moves;
}

// As Wine's mixer moves the cursor over a device of period_frames: at each
// 10 ms tick of its audio driver, by the whole periods the device has
// taken since the tick before.
std::vector<Move> WineTicks(std::uint32_t period_frames,
                            std::int64_t until_us) {
  std::vector<Move> moves;
  std::uint32_t taken = 0;
  for (std::int64_t us = 10000; us <= until_us; us += 10000) {
    const auto periods =
        static_cast<std::uint32_t>(us * 44100 / 1000000 / period_frames);
    if (periods == taken) continue;
    taken = periods;
    moves.push_back({us, periods * period_frames * kFrameBytes});
  }
  return moves;
}

// As Wine 8 moved it over a JACK server of 2048-frame periods: each period
// in a step of its own or in two uneven ones, 10 to 50 ms apart, as
// measured.
std::vector<Move> WineAt2048(std::int64_t until_us) {
  static constexpr struct {
    int ms;
    std::uint32_t frames;
  } kCycle[] = {{50, 2048}, {10, 569}, {30, 1479}, {50, 2048}, {10, 569},
                {30, 1479}, {50, 2048}, {10, 569}, {40, 1479}, {40, 2048},
                {10, 569},  {40, 1479}};
  std::vector<Move> moves;
  std::int64_t us = 24000;
  std::uint32_t cursor = 2048 * kFrameBytes;
  moves.push_back({us, cursor});
  for (std::size_t i = 0; us <= until_us; i = (i + 1) % std::size(kCycle)) {
    us += kCycle[i].ms * 1000;
    cursor += kCycle[i].frames * kFrameBytes;
    moves.push_back({us, cursor});
  }
  return moves;
}

// The cursor the moves show at us.
std::uint32_t CursorAt(const std::vector<Move>& moves, std::int64_t us) {
  std::uint32_t cursor = 0;
  for (const Move& move : moves) {
    if (move.us > us) break;
    cursor = move.cursor;
  }
  return cursor;
}

// Looks every 10.3 ms (a 10 ms poll and the time it takes), first at 3 ms
// and one late_us late at 500 ms, until the end rule ends the sound; the
// milliseconds of silence after the sound that its cursor had passed then.
double SilencePassedAtTheEnd(const std::vector<Move>& moves,
                             std::int64_t late_us = 0) {
  const SoundClock::time_point start{1h};
  End end = StartedWatch(start);
  bool late = false;
  for (std::int64_t us = 3000; us < 3000000; us += 10300) {
    if (!late && us >= 500000) {
      us += late_us;
      late = true;
    }
    const std::uint32_t cursor = CursorAt(moves, us);
    if (cursor >= kBufferBytes) break;
    const Action action = NextAction(
        end, {cursor, kPlaying, start + std::chrono::microseconds(us)});
    if (action.kind != Kind::kKeepPlaying) {
      EXPECT_EQ(action.kind, Kind::kStopped);
      return (static_cast<double>(cursor) - kSoundBytes) * 1000 /
             kBytesPerSecond;
    }
  }
  ADD_FAILURE() << "the end never ended the sound";
  return 0;
}

// The sound ends once the cursor has passed as much silence as the lead its
// steps mean, and no more than a step and a look later. Under Wine 8 a
// cursor in 10 ms steps led what was heard by up to 117 ms, in the 23 ms
// steps of 1024-frame periods by 172 ms, in the 46 ms ones of 2048 frames by
// 261 ms; the end may come 50 ms later than that.
TEST(DirectSoundEndTest, EndsOnceTheCursorHasPassedTheLeadItsStepsMean) {
  const struct {
    std::string name;
    std::vector<Move> moves;
    std::int64_t late_us;
    double least_ms;
    double most_ms;
  } cases[] = {
      // As on Windows, whose audio engine runs in 10 ms periods: where the
      // end was before the tail followed the pace.
      {"steady 10 ms steps", Steady(10000, 2000000), 0, 125, 145},
      {"20 ms steps", Steady(20000, 2000000), 0, 160, 195},
      {"40 ms steps", Steady(40000, 2000000), 0, 235, 290},
      {"Wine, 256-frame periods", WineTicks(256, 2000000), 0, 125, 160},
      {"Wine, 1024-frame periods", WineTicks(1024, 2000000), 0, 172, 222},
      {"Wine, 2048-frame periods, uneven steps", WineAt2048(2000000), 0, 261,
       311},
      // A look 40 ms late sees four steps at once, but the cursor kept its
      // pace.
      {"10 ms steps, one look late", Steady(10000, 2000000), 40000, 125, 145},
  };
  for (const auto& c : cases) {
    const double passed = SilencePassedAtTheEnd(c.moves, c.late_us);
    EXPECT_GE(passed, c.least_ms) << c.name;
    EXPECT_LE(passed, c.most_ms) << c.name;
  }
}

// A cursor that halts (a device that stalled for less than the stall
// limit) and then moves on in its steps: the halt is no pace, and the tail
// stays as its steps make it.
TEST(DirectSoundEndTest, AHaltIsNoPace) {
  std::vector<Move> moves;
  for (const Move& move : Steady(10000, 2000000)) {
    if (move.us <= 400000) {
      moves.push_back(move);
    } else {
      moves.push_back({move.us + 600000, move.cursor});
    }
  }
  const double passed = SilencePassedAtTheEnd(moves);
  EXPECT_GE(passed, 125);
  EXPECT_LE(passed, 145);
}

// Steps of 100 ms, near the longest the silence after the sound was sized
// for, wait nearly all of it, and never more.
TEST(DirectSoundEndTest, TheTailIsBounded) {
  const SoundClock::time_point start{1h};
  End end = StartedWatch(start);
  EXPECT_EQ(SoundTail(end), std::chrono::milliseconds(125));
  for (int ms = 3; ms < 800; ms += 10) {
    const auto cursor =
        static_cast<std::uint32_t>((ms / 100) * kBytesPerSecond / 10);
    NextAction(end, {cursor, kPlaying, start + ms * 1ms});
  }
  EXPECT_GT(SoundTail(end), std::chrono::milliseconds(400));
  EXPECT_LE(SoundTail(end), kLargestSoundTail);
}

// Played on from a position, the cursor's pace is followed afresh from its
// next move, but what it showed before is kept.
TEST(DirectSoundEndTest, KeepsThePaceAcrossAPlayOn) {
  const SoundClock::time_point start{1h};
  End end = StartedWatch(start);
  for (int ms = 5; ms < 300; ms += 10) {
    const auto cursor =
        static_cast<std::uint32_t>((ms / 40) * kBytesPerSecond / 25);
    NextAction(end, {cursor, kPlaying, start + ms * 1ms});
  }
  const SoundClock::duration before = SoundTail(end);
  EXPECT_GT(before, std::chrono::milliseconds(200));
  const Action played_on =
      NextAction(end, {end.last_cursor, kStopped, start + 305ms});
  ASSERT_EQ(played_on.kind, Kind::kPlayOn);
  // Played on 200 ms later, where the jump in time is no fall behind.
  const std::uint32_t from = played_on.position;
  for (int ms = 505; ms < 700; ms += 10) {
    NextAction(end, {from + static_cast<std::uint32_t>(
                                        (ms - 505) * kBytesPerSecond / 1000),
                             kPlaying, start + ms * 1ms});
  }
  EXPECT_EQ(SoundTail(end), before);
}

TEST(DirectSoundEndTest, AnswersStoppedUntilStarted) {
  const SoundClock::time_point start{1h};
  End end;
  end.sound_bytes = kSoundBytes;
  end.buffer_bytes = kBufferBytes;
  end.bytes_per_second = kBytesPerSecond;
  EXPECT_EQ(NextAction(end, {0, kPlaying, start}).kind, Kind::kStopped);
  end = StartedWatch(start);
  NoteStopped(end);
  EXPECT_EQ(NextAction(end, {100, kPlaying, start + 10ms}).kind,
            Kind::kStopped);
}

// A new start forgets the stops of the play before: it may be played on
// three times again.
TEST(DirectSoundEndTest, StartsAfreshEachPlay) {
  const SoundClock::time_point start{1h};
  End end = StartedWatch(start);
  const WatchCase three_stops{"three stops",
                              {{10, 1000, kStopped, Kind::kPlayOn, 1000},
                               {20, 2000, kStopped, Kind::kPlayOn, 2000},
                               {30, 3000, kStopped, Kind::kPlayOn, 3000},
                               {40, 4000, kStopped, Kind::kStopped}}};
  ExpectAnswers(end, start, three_stops);
  const SoundClock::time_point again = start + 1s;
  NoteStarted(end, again);
  ExpectAnswers(end, again, three_stops);
}

// A cursor moving at the buffer's pace ends the sound once it is past the
// sound and its tail (125 ms at 10 ms steps): the end expected from each
// look is when it gets there, and the look then finds it ended. Before the
// cursor has moved, and once the sound has ended, nothing is expected.
TEST(DirectSoundEndTest, ExpectsTheEndWhereTheCursorWillPassTheTail) {
  const SoundClock::time_point start{};
  End end = StartedWatch(start);
  const Sighting first{0u, kPlaying, start};
  EXPECT_EQ(NextAction(end, first).kind, Kind::kKeepPlaying);
  EXPECT_FALSE(ExpectedEnd(end, first).has_value());
  std::optional<SoundClock::time_point> expected;
  for (int ms = 10; ms <= 1100; ms += 10) {
    const auto cursor =
        static_cast<std::uint32_t>(std::uint64_t{kBytesPerSecond} * ms / 1000);
    const Sighting look{cursor, kPlaying, start + ms * 1ms};
    ASSERT_EQ(NextAction(end, look).kind, Kind::kKeepPlaying) << ms;
    expected = ExpectedEnd(end, look);
    ASSERT_TRUE(expected.has_value()) << ms;
    EXPECT_NEAR(std::chrono::duration<double>(*expected - start).count(), 1.125,
                0.001)
        << ms;
  }
  const auto at_end =
      static_cast<std::uint32_t>(std::uint64_t{kBytesPerSecond} * 1125 / 1000);
  const Sighting last{at_end, kPlaying, *expected};
  EXPECT_EQ(NextAction(end, last).kind, Kind::kStopped);
  EXPECT_FALSE(ExpectedEnd(end, last).has_value());
}

}  // namespace
}  // namespace chime::directsound
