// The thread that plays one sound on an open ALSA stream: it acts as the
// end's one step (alsa_end.h) says, and tells it what it saw. The caller
// reads only atomic state, and gives up on a thread whose stream stalls.
#ifndef CHIME_SOUND_ALSA_ALSA_PLAYBACK_LINUX_H_
#define CHIME_SOUND_ALSA_ALSA_PLAYBACK_LINUX_H_

#include <functional>
#include <memory>

#include "sound/alsa/alsa_end.h"
#include "sound/alsa/alsa_pcm_linux.h"
#include "sound/playback_control.h"
#include "sound/sound_data.h"

namespace chime::alsa {

// Told of every look at the stream, with the frames handed over by then,
// for recording traces of a server; empty when playing.
using Observer =
    std::function<void(const Room& reading, Frames handed)>;

// Plays data on stream on a thread of Threads; empty when no thread
// could be had.
RunningPlayback StartPlayback(std::shared_ptr<SoundData> data,
                                  Stream stream,
                                  Observer observer = {});

}  // namespace chime::alsa

#endif  // CHIME_SOUND_ALSA_ALSA_PLAYBACK_LINUX_H_
