#include <algorithm>

#include "sound/alsa/alsa_end_rules.h"

namespace chime::alsa {
namespace {

// The server's block is read from the steps by which the stream takes
// frames; the most frequent of the last few, once seen twice.
constexpr std::size_t kLeastStepRepeats = 2;
constexpr Frames kLeastPowerOfTwoBlock = 64;
// After the last frame the stream is looked at four times a period: the
// steps that show the server's block come a period or more apart.
constexpr Frames kLooksPerPeriod = 4;
// A stream that has taken nothing at all for two periods after the last
// frame does not show what it takes (the pulse plugin's room follows the
// server's requests, which may wait for the drain).
constexpr Frames kPeriodsUntilUnobservable = 2;

}  // namespace

void NoteRoom(Taking& taking, const StreamShape& shape,
                 const Room& reading) {
  if (reading.state != PcmState::kRunning || !reading.avail) return;
  // The pulse plugin may report more room than the buffer holds.
  const Frames buffered = shape.buffer - std::min(shape.buffer, *reading.avail);
  if (buffered > taking.handed) {
    taking.unobservable = true;
    return;
  }
  const Frames consumed = taking.handed - buffered;
  if (consumed <= taking.consumed) return;
  taking.steps[taking.step_count++ % kStepsKept] = consumed - taking.consumed;
  taking.consumed = consumed;
}

// A cycle's frames may be taken in pieces, and a look may come in the
// middle of them, but whole blocks (or a few at once) are the most frequent
// step. Before any step repeats, a last step that is a power of two stands
// for the block: PipeWire's quanta are, and the pieces seen were not (441
// and 882 frames from the ALSA plugin's periods, 142 and 1166 for the rest
// of a block, 427 and 1892 from the pulse plugin).
Frames ServerBlock(const Taking& taking) {
  const std::size_t kept = std::min(taking.step_count, kStepsKept);
  Frames block = 0;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto count = static_cast<std::size_t>(std::count(
        taking.steps.begin(), taking.steps.begin() + kept, taking.steps[i]));
    if (count > repeats || (count == repeats && taking.steps[i] > block)) {
      block = taking.steps[i];
      repeats = count;
    }
  }
  if (repeats >= kLeastStepRepeats) return block;
  if (taking.step_count == 0) return 0;
  const Frames last = taking.steps[(taking.step_count - 1) % kStepsKept];
  return last >= kLeastPowerOfTwoBlock && (last & (last - 1)) == 0 ? last : 0;
}

// So that the server plays the last frame whole. A server takes frames in
// whole blocks, and PipeWire's plugins lose or hold back the last piece of
// one: the ALSA plugin drops it when it is shorter than a period,
// pipewire-pulse plays it only on the drain. Silence up to the end of a
// block leaves no such piece, and a server whose blocks are no larger than
// a period (JACK's 256 frames) is kept waiting for little more than its
// resampler's frames. A block larger than a period gets a period more, in
// case it was misread.
//
// Before the steps show the block, a period the stream rounded stands for
// it. Without either, a period follows at first, so that the server has
// the last frame in a whole block while more is decided, and once the
// stream is about to run out (`urgent`) a sound at a server's own rate is
// padded to a multiple of the largest block, which every power-of-two
// block divides. A sound the server resamples has no such multiple; it
// gets the largest block and a period, all of which a last block held back
// at the drain can be.
Frames PaddedEnd(const StreamShape& shape, const Taking& taking,
                 Frames data_end, bool urgent) {
  const DestinationTraits& traits = TraitsOf(shape.destination);
  // A drain that waits until the server has played everything needs no
  // block filled.
  if (traits.drain_waits_on_server) return data_end + shape.resampler_frames;
  // The least silence after the last frame.
  const Frames tail = std::max(shape.short_period, shape.resampler_frames);
  Frames block = ServerBlock(taking);
  if (block == 0) block = shape.granted_block;
  if (block == 0 && !urgent) return data_end + tail;
  if (block == 0 && AtServerRate(shape.rate)) block = kLargestServerBlock;
  if (block == 0) return data_end + LargestServerBlock(shape.rate) + tail;
  const Frames least = block > shape.period ? tail : shape.resampler_frames;
  const Frames end = (data_end + least + block - 1) / block * block;
  // Where the server plays a client's last cycle again (JACK), the sound's
  // own last frames were heard twice in most plays; with one more cycle of
  // silence what repeats is silence.
  return traits.replays_last_cycle ? end + block : end;
}

// The largest server block and a period no longer than one.
SoundClock::duration Patience(const StreamShape& shape) {
  return FramesToDuration(LargestServerBlock(shape.rate) + shape.short_period,
                          shape.rate);
}

// The silence is topped up as the server's block comes to light, until the
// stream has taken it all, stops running, or takes nothing for longer than
// the largest block lasts (pipewire-pulse holds a piece smaller than its
// block until the drain).
TailAction NextTailAction(End& end, const StreamShape& shape,
                          PcmState state, SoundClock::time_point now) {
  Taking& taking = end.taking;
  SilenceWatch& silence = end.silence;
  // Only once the stream has taken some: a sound of a period or less
  // starts out that close to its end. A stream whose taking cannot be seen
  // gives no warning.
  silence.urgent =
      silence.urgent || taking.unobservable ||
      (taking.consumed > 0 && taking.handed - taking.consumed <= shape.period);
  const Frames padded =
      PaddedEnd(shape, taking, silence.data_end, silence.urgent);
  if (taking.handed < padded) {
    return {TailAction::kWriteSilence,
            std::min(padded - taking.handed, shape.silence_frames),
            {}};
  }
  // A sound shorter than the buffer never reaches the start threshold.
  if (state == PcmState::kPrepared) return {TailAction::kStart, 0, {}};
  // The drain itself knows when the server is done.
  if (TraitsOf(shape.destination).drain_waits_on_server) {
    return {TailAction::kDrain, 0, {}};
  }
  if (ServerBlock(taking) != 0 || shape.granted_block != 0 ||
      taking.consumed >= padded || state != PcmState::kRunning) {
    return {TailAction::kDrain, 0, {}};
  }
  if (taking.consumed != silence.consumed_seen) {
    silence.consumed_seen = taking.consumed;
    silence.progressed = now;
  } else if (now - silence.progressed > Patience(shape)) {
    return {TailAction::kDrain, 0, {}};
  } else if (silence.consumed_seen == 0 &&
             now - silence.progressed >
                 FramesToDuration(kPeriodsUntilUnobservable * shape.period,
                                  shape.rate)) {
    taking.unobservable = true;
  }
  // Not a wait on the stream: it has room, and would return at once.
  return {TailAction::kWait, 0,
          FramesToDuration(std::max<Frames>(1, shape.period / kLooksPerPeriod),
                           shape.rate)};
}

}  // namespace chime::alsa
