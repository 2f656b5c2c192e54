// The thread that plays one sound on an open pulse-protocol stream: it
// writes as the server asks, drains after the last frame and waits for the
// acknowledgement, each step as the end's decisions (pulse_end.h) say. The
// caller reads only atomic state, and gives up on a thread whose server
// stalls.
#ifndef CHIME_SOUND_PULSE_PULSE_PLAYBACK_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_PLAYBACK_LINUX_H_

#include <memory>

#include "sound/playback_control.h"
#include "sound/pulse/pulse_stream_linux.h"
#include "sound/sound_data.h"

namespace chime::pulse {

// Plays data on stream on a thread of Threads; empty when no thread
// could be had, the stream then released.
RunningPlayback StartPlayback(std::shared_ptr<SoundData> data,
                              UniqueConnection stream);

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_PLAYBACK_LINUX_H_
