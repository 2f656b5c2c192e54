// Every bound on a wait or a read, named once: no call into a sound server,
// a file or the system can keep chime running past these. The README,
// the table in docs/usage.md and the manual page show the same values
// (tests/platform/bounds_docs_test.cc compares them).
#ifndef CHIME_PLATFORM_BOUNDS_H_
#define CHIME_PLATFORM_BOUNDS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace chime {

// Opening and configuring a stream: a server that never answers its client
// keeps nobody waiting longer than this.
inline constexpr std::chrono::milliseconds kOpenLimit{3000};

// A stream's first buffer: a sound server may sit on it for up to its own
// latency (2 s for PulseAudio's null sink) before it asks for more.
inline constexpr std::chrono::milliseconds kStartLimit{3000};

// A device, a call or a read that makes no progress for this long has
// stalled: a sound whose device takes nothing counts as ended, a release of
// the audio library is given up on, a pipe that gives no byte has ended, and
// a file's lookup or open is given up on.
inline constexpr std::chrono::milliseconds kStallLimit{2000};

// A released file's reader stops after its current read, which takes
// milliseconds unless the storage has stalled.
inline constexpr std::chrono::milliseconds kReaderStopLimit{200};

// A sound's playback thread, once its sound is released, returns within
// milliseconds unless it is inside a stalled server: the audio library is
// unloaded after that thread has left, or not at all.
inline constexpr std::chrono::milliseconds kThreadLeaveLimit{200};

// A status call waits for an end its route expects before the next poll
// could see it (the command polls every 10 ms) at most this long: one poll,
// and the 5 ms by which the end may come after the route expected it.
inline constexpr std::chrono::milliseconds kNearEndWait{15};

// On Windows, the longest a sound's end waits, past its last frame, for the
// device to play what DirectSound has already mixed: the silence each
// buffer carries after its sound. How much of it is waited for follows the
// pace of the buffer's play cursor (directsound_end.cc).
inline constexpr std::chrono::milliseconds kLargestSoundTail{500};

// The largest RIFF file: a 32-bit size field plus the 8 bytes before it.
inline constexpr std::uint64_t kRiffFileBytes = (std::uint64_t{1} << 32) + 8;

// A 32-bit process cannot hold the largest RIFF file: glibc's malloc
// refuses any block of 2 GiB or more there, and a 32-bit kernel leaves a
// process 3 GiB of addresses for everything it maps. It reads at most this
// (about 100 minutes of 16-bit stereo at 44100 Hz): a larger file plays
// the whole frames within it, a pipe read ends there.
inline constexpr std::uint64_t kNarrowFileBytes = std::uint64_t{1} << 30;

// The most bytes of a file that are read and held, in one block.
inline constexpr std::size_t kMaxFileBytes = static_cast<std::size_t>(
    std::numeric_limits<std::size_t>::max() > kRiffFileBytes
        ? kRiffFileBytes
        : kNarrowFileBytes);

}  // namespace chime

#endif  // CHIME_PLATFORM_BOUNDS_H_
