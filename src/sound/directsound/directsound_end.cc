#include "sound/directsound/directsound_end.h"

#include <algorithm>

#include "platform/bounds.h"

namespace chime::directsound {
namespace {

// When the default device changes (headphones plugged in, a headset
// connecting), DirectSound moves to the new one and a playing buffer can
// stop before its end. It is played on from where it stopped this many
// times at most, so that a device that keeps stopping it cannot keep the
// sound going for ever.
constexpr int kMaxResumes = 3;

// When the sound has ended. The play cursor is where DirectSound's mixer
// has got to in the buffer, and the device plays that later, by the depth
// the mixer keeps ahead and what the audio driver and the device hold.
// - Wine (dlls/dsound): a buffer's play cursor is its mix position, and the
//   primary buffer's is the mixer's too (the device's position plus the
//   audio client's padding); the write cursor is the play cursor plus a
//   fixed 10 ms. No cursor shows what was heard. The mixer runs when the
//   audio driver has taken data; winealsa (dlls/winealsa.drv) takes it on
//   a 10 ms timer and holds four of the device's periods behind it, or four
//   of its own 10 ms periods where the device's are shorter. So the cursor
//   steps by 10 ms on a device with short periods and by the device's
//   period on one with longer ones, and each millisecond of period beyond
//   10 puts four more between the cursor and what is heard.
// - Windows: the audio engine runs in 10 ms periods unless its driver asks
//   for others (Microsoft's "Low Latency Audio"), and DirectSound mixes
//   into it in those steps.
// Measured on paced JACK sinks under Wine 8: at 10 ms steps the cursor was
// at most 117 ms ahead of the sound heard as it passed a point; at the 23 ms
// steps of 1024-frame periods, 172 ms; at the 46 ms of 2048 frames, 261 ms.
constexpr SoundClock::duration kTenMsTail = std::chrono::milliseconds(125);
constexpr SoundClock::duration kEngineStep = std::chrono::milliseconds(10);
constexpr int kLeadPerStep = 4;

using Seconds = std::chrono::duration<double>;

SoundClock::duration DurationOf(const End& end, std::uint32_t bytes) {
  return std::chrono::duration_cast<SoundClock::duration>(
      Seconds(static_cast<double>(bytes) / end.bytes_per_second));
}

// The longest step a pace can have before the tail reaches its bound: a
// cursor still for longer has halted, and its pace is followed afresh from
// its next move.
constexpr SoundClock::duration kLongestStep =
    kEngineStep + (kLargestSoundTail - kTenMsTail) / kLeadPerStep;

// The cursor's pace is the larger its steps and the further it falls behind
// the clock between them; either alone misleads. A step is a move seen
// after a look at which the cursor stood still: a late look, or two of the
// mixer's 10 ms moves within one poll, show a large move that is none. And
// where its moves are uneven (5.8 and 11.6 ms on 256-frame periods) the
// cursor falls behind by more than 10 ms without a large step. So the pace
// is the smaller of the largest step and the largest fall, both counted
// from the first move after a start or a halt (which may come late and be
// large). The fall before a move is the lag at the look before it.
void FollowPace(End& end, std::uint32_t cursor,
                SoundClock::time_point now) {
  const bool moved = cursor != end.last_cursor;
  const bool halted = now - end.last_progress > kLongestStep;
  if (!end.pace_known || (moved && halted)) {
    if (!moved) return;
    end.pace_known = true;
    end.pace_cursor = cursor;
    end.pace_from = now;
    end.least_lag = {};
    end.lag_before = {};
    end.stood_still = false;
    return;
  }
  if (cursor < end.last_cursor) return;
  const SoundClock::duration lag =
      (now - end.pace_from) - DurationOf(end, cursor - end.pace_cursor);
  if (moved && end.stood_still) {
    end.largest_step =
        std::max(end.largest_step, cursor - end.last_cursor);
  }
  if (moved) {
    end.largest_fall =
        std::max(end.largest_fall, end.lag_before - end.least_lag);
  }
  end.least_lag = std::min(end.least_lag, lag);
  end.lag_before = lag;
  end.stood_still = !moved;
}

Action Stopped(End& end) {
  NoteStopped(end);
  return {Action::kStopped};
}

// A buffer that plays to its end stops with its cursor back at 0, after
// the mixer has taken the silence. One found stopped (or lost) with its
// cursor still inside the sound, no earlier than last seen, and in less
// time than the rest of the buffer lasts, was stopped by its device: it is
// played on from there, or from the cursor last seen when the buffer
// cannot tell, while its cursor moved within the stall limit.
Action PlayOnOrStop(End& end, const Sighting& reading,
                          bool lost) {
  if (end.resumes >= kMaxResumes) return Stopped(end);
  if (reading.now - end.last_progress > kStallLimit) return Stopped(end);
  const std::uint32_t position = reading.cursor.value_or(end.last_cursor);
  if (position < end.last_cursor || position >= end.sound_bytes) {
    return Stopped(end);
  }
  const std::chrono::duration<double> rest(
      static_cast<double>(end.buffer_bytes - end.last_cursor) /
      end.bytes_per_second);
  if (reading.now - end.last_seen_playing >= rest) return Stopped(end);
  ++end.resumes;
  end.last_seen_playing = reading.now;
  // Played on from a position, the cursor starts afresh.
  end.pace_known = false;
  return {Action::kPlayOn, position, lost};
}

}  // namespace

SoundClock::duration SoundTail(const End& end) {
  const SoundClock::duration pace =
      std::min(DurationOf(end, end.largest_step), end.largest_fall);
  const SoundClock::duration beyond = std::max(
      SoundClock::duration::zero(), pace - kEngineStep);
  return std::min<SoundClock::duration>(kTenMsTail + kLeadPerStep * beyond,
                                        kLargestSoundTail);
}

void NoteStarted(End& end, SoundClock::time_point now) {
  end.playing = true;
  end.last_cursor = 0;
  end.last_progress = now;
  end.last_seen_playing = now;
  end.resumes = 0;
  end.pace_known = false;
  end.largest_fall = {};
  end.largest_step = 0;
}

void NoteStopped(End& end) { end.playing = false; }

namespace {

// Where the cursor is past the sound and its tail.
std::uint64_t EndBytes(const End& end) {
  return std::uint64_t{end.sound_bytes} +
         static_cast<std::uint64_t>(Seconds(SoundTail(end)).count() *
                                    end.bytes_per_second);
}

}  // namespace

Action NextAction(End& end, const Sighting& reading) {
  if (!end.playing) return {Action::kStopped};
  switch (reading.status) {
    case BufferStatus::kLost:
      return PlayOnOrStop(end, reading, true);
    case BufferStatus::kStopped:
      if (!reading.cursor) return Stopped(end);
      return PlayOnOrStop(end, reading, false);
    case BufferStatus::kUnknown:
      return Stopped(end);
    case BufferStatus::kPlaying:
      break;
  }
  if (!reading.cursor) return Stopped(end);
  end.last_seen_playing = reading.now;
  const std::uint32_t cursor = *reading.cursor;
  FollowPace(end, cursor, reading.now);
  if (cursor != end.last_cursor) {
    end.last_cursor = cursor;
    end.last_progress = reading.now;
  }
  if (cursor >= EndBytes(end)) return Stopped(end);
  // A device that stalled holds its cursor still.
  if (reading.now - end.last_progress > kStallLimit) {
    return {Action::kStopped};
  }
  return {Action::kKeepPlaying};
}

std::optional<SoundClock::time_point> ExpectedEnd(const End& end,
                                                  const Sighting& reading) {
  if (!end.playing || !end.pace_known || !reading.cursor ||
      end.bytes_per_second == 0) {
    return std::nullopt;
  }
  const std::uint64_t end_bytes = EndBytes(end);
  const std::uint64_t left =
      end_bytes - std::min<std::uint64_t>(end_bytes, *reading.cursor);
  return reading.now + std::chrono::duration_cast<SoundClock::duration>(Seconds(
                           static_cast<double>(left) / end.bytes_per_second));
}

}  // namespace chime::directsound
