// The pulse-protocol route's decisions, on sequences of what a stream's
// callbacks would note: a server that plays, one that stops asking, one
// that never acknowledges the drain, a file that delivers slowly. No server
// runs here.
#include "sound/pulse/pulse_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/bounds.h"
#include "sound/playback_control.h"

namespace chime::pulse {
namespace {

using namespace std::chrono_literals;

constexpr Frames kSecond = 44100;
constexpr Frames kBuffer = kSecond / 5;  // the 200 ms asked for
constexpr Frames kTail = 32;

// One look: at `at` from the start, the stream and the file show `seen`.
struct Look {
  std::chrono::milliseconds at;
  Sighting seen;
  bool stop = false;
};

struct Outcome {
  std::vector<Action::Kind> actions;
  Phase phase;
  Frames written;
};

// Plays the looks in order, acting as the playback thread would.
Outcome Play(Frames sound_frames, const std::vector<Look>& looks) {
  const SoundClock::time_point start{};
  End end = BeginEnd(sound_frames, kTail, kBuffer, 44100, start);
  Outcome outcome;
  for (const Look& look : looks) {
    const Action action =
        NextAction(end, look.seen, look.stop, start + look.at);
    outcome.actions.push_back(action.kind);
    if (action.kind == Action::kWrite || action.kind == Action::kWriteSilence) {
      NoteWritten(end, action.frames);
    }
    if (action.kind == Action::kDrain) {
      NoteDrain(end, start + look.at);
    }
  }
  outcome.phase = end.phase;
  outcome.written = end.written;
  return outcome;
}

Sighting Asked(Frames writable, Frames ready, bool requested = true) {
  Sighting seen;
  seen.requested = requested;
  seen.writable = writable;
  seen.ready = ready;
  seen.file_final = true;
  return seen;
}

Sighting Drained() {
  Sighting seen = Asked(0, 0, false);
  seen.drained = true;
  return seen;
}

Sighting Quiet(Frames ready) { return Asked(0, ready, false); }

using K = Action;

TEST(PulseEndTest, ShortSoundIsWrittenThenDrainedThenPlayed) {
  // The sound fills the stream's first request: the silence and the drain
  // follow at once, not a request later.
  const Outcome outcome = Play(
      8820, {{0ms, Asked(kBuffer, 8820)}, {0ms, Quiet(8820)},
             {0ms, Quiet(8820)}, {1ms, Quiet(8820)}, {230ms, Drained()},
             {231ms, Drained()}});
  EXPECT_EQ(outcome.actions,
            (std::vector<K::Kind>{K::kWrite, K::kWriteSilence, K::kDrain,
                                  K::kWaitServer, K::kFinish, K::kFinish}));
  EXPECT_EQ(outcome.phase, Phase::kPlayed);
  EXPECT_EQ(outcome.written, 8820 + kTail);
}

TEST(PulseEndTest, WritesNoMoreThanTheServerAsksFor) {
  const Outcome outcome =
      Play(kSecond, {{0ms, Asked(kBuffer, kSecond)}, {0ms, Quiet(kSecond)},
                    {10ms, Asked(441, kSecond)}});
  EXPECT_EQ(outcome.actions, (std::vector<K::Kind>{K::kWrite, K::kWaitServer,
                                                   K::kWrite}));
  EXPECT_EQ(outcome.written, kBuffer + 441);
}

// The server stops asking (SIGSTOP): the sound ends kStallLimit after its
// last request, and not before.
TEST(PulseEndTest, ServerThatStopsAskingEndsTheSoundAfterTheStallLimit) {
  const auto last_request = 1000ms;
  const Outcome before =
      Play(10 * kSecond, {{0ms, Asked(kBuffer, 10 * kSecond)},
                         {last_request, Asked(441, 10 * kSecond)},
                         {last_request + kStallLimit, Quiet(10 * kSecond)}});
  EXPECT_EQ(before.actions.back(), K::kWaitServer);
  EXPECT_EQ(before.phase, Phase::kData);
  const Outcome after = Play(
      10 * kSecond, {{0ms, Asked(kBuffer, 10 * kSecond)},
                     {last_request, Asked(441, 10 * kSecond)},
                     {last_request + kStallLimit + 1ms, Quiet(10 * kSecond)}});
  EXPECT_EQ(after.actions.back(), K::kFinish);
  EXPECT_EQ(after.phase, Phase::kDropped);
}

// A stream ready but never asked for data (a server that stopped right
// after it) has the start's bound, and the writes never extend it.
TEST(PulseEndTest, StreamNeverAskedForDataEndsAtTheStartLimit) {
  Sighting room = Quiet(kSecond);
  room.writable = 441;
  const Outcome waiting =
      Play(kSecond, {{0ms, Quiet(kSecond)}, {kStartLimit, room}});
  EXPECT_EQ(waiting.phase, Phase::kData);
  const Outcome ended = Play(kSecond, {{0ms, Quiet(kSecond)},
                                      {kStartLimit, room},
                                      {kStartLimit + 1ms, room}});
  EXPECT_EQ(ended.phase, Phase::kDropped);
}

// The drain gets what is still queued (at most the buffer) and the stall
// limit; a server stopped during it leaves the acknowledgement out.
TEST(PulseEndTest, UnacknowledgedDrainEndsAfterQueuedAndStallLimit) {
  const auto drain_at = 5ms;
  const auto queued = 200ms;  // kBuffer frames at 44100 Hz
  for (const auto& [at, phase] :
       {std::pair{drain_at + queued + kStallLimit, Phase::kDraining},
        std::pair{drain_at + queued + kStallLimit + 1ms, Phase::kDropped}}) {
    const Outcome outcome =
        Play(kSecond, {{0ms, Asked(kSecond, kSecond)},
                       {1ms, Asked(kTail, kSecond)},
                       {drain_at, Quiet(kSecond)},
                       {at, Quiet(kSecond)}});
    ASSERT_EQ(outcome.actions[2], K::kDrain);
    EXPECT_EQ(outcome.phase, phase);
  }
}

TEST(PulseEndTest, FailuresAndStopsDropTheSoundInEveryPhase) {
  Sighting failed = Quiet(kSecond);
  failed.failed = true;
  Sighting drain_failed = Quiet(kSecond);
  drain_failed.drain_failed = true;
  const struct {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"stream fails in the data",
       {{0ms, Asked(kBuffer, kSecond)}, {10ms, failed}}},
      {"stream fails in the silence",
       {{0ms, Asked(kSecond, kSecond)}, {1ms, failed}}},
      {"stream fails in the drain",
       {{0ms, Asked(kSecond, kSecond)},
        {1ms, Asked(kTail, kSecond)},
        {1ms, Quiet(kSecond)},
        {2ms, failed}}},
      {"drain refused",
       {{0ms, Asked(kSecond, kSecond)},
        {1ms, Asked(kTail, kSecond)},
        {1ms, Quiet(kSecond)},
        {2ms, drain_failed}}},
      {"stop in the data",
       {{0ms, Asked(kBuffer, kSecond)}, {10ms, Quiet(kSecond), true}}},
      {"stop in the drain",
       {{0ms, Asked(kSecond, kSecond)},
        {1ms, Asked(kTail, kSecond)},
        {1ms, Quiet(kSecond)},
        {2ms, Drained(), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Play(kSecond, c.looks);
    EXPECT_EQ(outcome.phase, Phase::kDropped);
    EXPECT_EQ(outcome.actions.back(), K::kFinish);
  }
}

// A server that starts the stream late, or takes its first frames slowly
// (a busy server, many clients at once): it asks for the buffer at the
// connect, then takes nothing until `late`, then a block every `pace`
// blocks' time until `slow` has passed, asking for what it took, and
// acknowledges the drain once it has taken every frame written. The sound
// is played, never dropped, however late within the bounds it starts;
// a short sound meets the late server only in its drain.
TEST(PulseEndTest, LateOrSlowServerStillPlaysTheSoundWhole) {
  constexpr Frames kBlock = 1024;
  const SoundClock::duration cycle = FramesToDuration(kBlock, 44100);
  const struct {
    const char* name;
    Frames frames;
    std::chrono::milliseconds late;
    std::chrono::milliseconds slow;
    int pace;
  } cases[] = {
      {"300 ms late", 13230, 300ms, 0ms, 1},
      {"2.9 s late, at the start's bound", 13230, 2900ms, 0ms, 1},
      {"slow for a second", 13230, 0ms, 1000ms, 3},
      {"late and then slow", 3 * kSecond, 500ms, 1000ms, 2},
      {"short sound, 1.9 s late in the drain", 2205, 1900ms, 0ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundClock::time_point now{};
    End end = BeginEnd(c.frames, kTail, kBuffer, 44100, now);
    Frames room = kBuffer;
    Frames queued = 0;
    Frames taken = 0;
    bool requested = true;
    SoundClock::time_point next_take = now + c.late;
    Action action;
    for (int step = 0; step < 20000; ++step) {
      Sighting seen = Asked(room, c.frames, requested);
      seen.drained = end.phase == Phase::kDraining && queued == 0;
      requested = false;
      action = NextAction(end, seen, false, now);
      if (action.kind == K::kFinish) break;
      if (action.kind == K::kWrite || action.kind == K::kWriteSilence) {
        NoteWritten(end, action.frames);
        room -= std::min(room, action.frames);
        queued += action.frames;
      }
      if (action.kind == K::kDrain) NoteDrain(end, now);
      if (action.kind == K::kWaitServer) {
        now += 5ms;
        while (next_take <= now && queued > 0) {
          const Frames block = std::min(queued, kBlock);
          queued -= block;
          taken += block;
          room += block;
          requested = true;
          next_take += next_take < SoundClock::time_point{} + c.late + c.slow
                           ? c.pace * cycle
                           : cycle;
        }
        if (queued == 0 && next_take < now) next_take = now;
      }
    }
    EXPECT_EQ(end.phase, Phase::kPlayed);
    EXPECT_EQ(taken, c.frames + kTail);
  }
}

// A file that delivers slowly holds the server's requests back: that is
// no stall of the server, and the sound goes on once frames arrive.
TEST(PulseEndTest, WaitingOnTheFileIsNoStall) {
  Sighting first = Asked(kBuffer, 441);
  first.file_final = false;
  Sighting slow = Quiet(441);
  slow.file_final = false;
  std::vector<Look> looks = {{0ms, first}};
  for (auto at = 100ms; at < 2 * kStallLimit; at += 100ms) {
    looks.push_back({at, slow});
  }
  Sighting arrived = Asked(441, 882);
  arrived.file_final = false;
  looks.push_back({2 * kStallLimit, arrived});
  const Outcome outcome = Play(kSecond, looks);
  EXPECT_EQ(outcome.actions[1], K::kWaitFile);
  EXPECT_EQ(outcome.actions.back(), K::kWrite);
  EXPECT_EQ(outcome.phase, Phase::kData);
  EXPECT_EQ(outcome.written, 882u);
}

// A file that ends short of what it claimed is drained after what it had
// and the tail.
TEST(PulseEndTest, FileEndedShortIsDrainedAfterItsLastFrame) {
  const Outcome outcome = Play(kSecond, {{0ms, Asked(kBuffer, 3000)},
                                         {1ms, Asked(441, 3000)},
                                         {1ms, Quiet(3000)},
                                         {50ms, Drained()}});
  EXPECT_EQ(outcome.actions,
            (std::vector<K::Kind>{K::kWrite, K::kWriteSilence, K::kDrain,
                                  K::kFinish}));
  EXPECT_EQ(outcome.phase, Phase::kPlayed);
  EXPECT_EQ(outcome.written, 3000 + kTail);
}

// A timing report in the drain, `at` after it was asked for.
struct Report {
  std::chrono::microseconds at;
  Timing timing;
};

Sighting Reported(const Timing& timing) {
  Sighting seen = Quiet(0);
  seen.timing = timing;
  return seen;
}

// A 200 ms sound drained at once from a full buffer, then the first count
// reports; as_asked keeps only those the end would have asked for.
End DrainedWith(const std::vector<Report>& reports, std::size_t count,
                bool as_asked = false) {
  const SoundClock::time_point drain{};
  End end = BeginEnd(kBuffer + kTail, kTail, kBuffer, 44100, drain);
  end.written = kBuffer + kTail;
  NoteDrain(end, drain);
  for (std::size_t i = 0; i < count; ++i) {
    const SoundClock::time_point at = drain + reports[i].at;
    if (as_asked && !WantsTiming(end, at)) continue;
    EXPECT_EQ(NextAction(end, Reported(reports[i].timing), false, at).kind,
              K::kWaitServer);
  }
  return end;
}

double Ms(SoundClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST(PulseEndTest, TimingReportsSayWhenTheDrainEnds) {
  const Timing not_yet{false, 8864, {}};
  const Timing in_sink{true, 4410, 9ms};  // 100 ms queued, 9 ms in the sink
  const Timing no_sink{true, 4410, {}};
  const Timing all_read{true, -96, {}};
  const struct {
    const char* name;
    std::vector<Report> reports;
    std::optional<double> expected_ms;  // from the drain
  } cases[] = {
      {"the drain alone", {}, std::nullopt},
      {"the server not yet reading", {{1ms, not_yet}}, std::nullopt},
      {"what it holds, and the sink", {{50ms, in_sink}}, 159},
      {"the sink's latency, the last report counts",
       {{50ms, in_sink}, {80ms, in_sink}},
       189},
      {"no sink latency, still reading",
       {{50ms, no_sink}, {62ms, no_sink}},
       std::nullopt},
      {"no sink latency, all read: two cycles later",
       {{50ms, no_sink}, {62ms, no_sink}, {74ms, all_read}},
       98},
      {"the shortest interval is the cycle",
       {{50ms, no_sink}, {62ms, no_sink}, {68ms, all_read}},
       80},
      {"all read in the first report: no cycle known",
       {{5ms, not_yet}, {50ms, all_read}},
       std::nullopt},
      {"the interval before the reads is no cycle",
       {{5ms, not_yet}, {50ms, no_sink}, {62ms, all_read}},
       86},
  };
  for (const auto& c : cases) {
    const End end = DrainedWith(c.reports, c.reports.size());
    ASSERT_EQ(end.expected_end.has_value(), c.expected_ms.has_value())
        << c.name;
    if (c.expected_ms) {
      EXPECT_NEAR(Ms(end.expected_end->time_since_epoch()), *c.expected_ms,
                  1e-3)
          << c.name;
    }
  }
}

// A long drain asks the server for few reports: until it reads, and then
// only near the end they foretell.
TEST(PulseEndTest, TimingReportsAreAskedForNearTheEndOnly) {
  const Timing not_yet{false, 8864, {}};
  // Read by 150 ms from the drain, in 6 ms cycles.
  const std::vector<Report> reading = {{50ms, {true, 4410, {}}},
                                       {56ms, {true, 4146, {}}}};
  const struct {
    const char* name;
    std::vector<Report> reports;
    std::chrono::milliseconds at;
    bool wanted;
  } cases[] = {
      {"the drain, no report yet", {}, 1ms, true},
      {"the server not yet reading", {{1ms, not_yet}}, 10ms, true},
      {"no cycle known yet", {reading[0]}, 60ms, true},
      {"far from the end", reading, 60ms, false},
      {"just before the reports matter", reading, 120ms, false},
      {"within the wait's bound and two cycles", reading, 124ms, true},
      {"past the end", reading, 200ms, true},
  };
  for (const auto& c : cases) {
    const End end = DrainedWith(c.reports, c.reports.size());
    EXPECT_EQ(WantsTiming(end, SoundClock::time_point{} + c.at), c.wanted)
        << c.name;
  }
  const End playing = BeginEnd(kBuffer, kTail, kBuffer, 44100, {});
  EXPECT_FALSE(WantsTiming(playing, {})) << "before the drain";
}

// Reports and acknowledgements recorded (2027-01-04): pipewire-pulse
// reports no sink latency, reads 512 frames every 11.6 ms (a report half
// a cycle after the last shows 5.8 ms cycles), 256 every 5.8 ms, or 1024
// every 23.2 ms at a held quantum of 1024, and acknowledges two cycles
// after the report that shows the last frame read; PulseAudio reports its
// sink's 9.7 ms and acknowledges 0.5 ms before the end so expected. Polled every 10 ms, at phases 0.5 ms apart, the status
// call that waits for the expected end answers stopped within 1 ms of the
// acknowledgement, where a poll alone answers up to 10 ms after it.
TEST(PulseEndTest, RecordedDrainsAreSeenEndedAtEveryPollPhase) {
  struct Trace {
    const char* name;
    std::vector<Report> reports;
    std::chrono::microseconds ack;
  };
  Trace pipewire{"pipewire-pulse", {{60us, {false, 8864, {}}}}, {}};
  for (int k = 0; k <= 16; ++k) {
    const std::chrono::microseconds at{10550 + 11610 * k};
    pipewire.reports.push_back({at, {true, 8352 - 512 * k, {}}});
  }
  // The report that shows it all read came half a cycle after the last.
  pipewire.reports.push_back(
      {pipewire.reports.back().at + 5830us, {true, -96, {}}});
  pipewire.ack = pipewire.reports.back().at + 11450us;
  Trace short_cycles{"pipewire-pulse, 256-frame cycles", {}, {}};
  for (int k = 0; k <= 34; ++k) {
    const std::chrono::microseconds at{6910 + 5810 * k};
    short_cycles.reports.push_back({at, {true, 8608 - 256 * k, {}}});
  }
  short_cycles.ack = short_cycles.reports.back().at + 11450us;
  Trace pulseaudio{"PulseAudio", {}, {}};
  for (int k = 0; k <= 9; ++k) {
    const std::chrono::microseconds at{20000 + 20000 * k};
    pulseaudio.reports.push_back(
        {at, {true, 7982 - 882 * k, std::chrono::microseconds(9670)}});
  }
  pulseaudio.ack = pulseaudio.reports.back().at + 1000us + 9670us - 500us;

  Trace held{"pipewire-pulse, quantum 1024", {{140us, {false, 8864, {}}}}, {}};
  for (int k = 0; k <= 8; ++k) {
    const std::chrono::microseconds at{5140 + 23210 * k};
    held.reports.push_back({at, {true, k < 8 ? 8864 - 1024 * (k + 1) : -352, {}}});
  }
  held.ack = held.reports.back().at + 46240us;
  for (const Trace& trace : {pipewire, short_cycles, held, pulseaudio}) {
    for (auto phase = 0us; phase < kStatusPoll; phase += 500us) {
      SoundClock::time_point poll = SoundClock::time_point{} + phase;
      const SoundClock::time_point ack = SoundClock::time_point{} + trace.ack;
      SoundClock::time_point seen_ended{};
      while (true) {
        if (poll >= ack) {
          seen_ended = poll;
          break;
        }
        std::size_t reported = 0;
        while (reported < trace.reports.size() &&
               SoundClock::time_point{} + trace.reports[reported].at <= poll) {
          ++reported;
        }
        const End end = DrainedWith(trace.reports, reported, true);
        const std::optional<SoundClock::time_point> until =
            NearEndWaitUntil(end.expected_end, poll, poll + 10s);
        if (until) {
          EXPECT_LE(*until - poll, kNearEndWait);
          if (ack <= *until) {
            seen_ended = ack;
            break;
          }
          poll = *until;
        }
        poll += kStatusPoll;
      }
      EXPECT_LE(Ms(seen_ended - ack), 1.0)
          << trace.name << ", polled at phase " << phase.count() << " us";
    }
  }
}

}  // namespace
}  // namespace chime::pulse
