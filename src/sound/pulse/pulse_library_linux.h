// libpulse, loaded at run time so that a machine without it simply plays
// through ALSA: its function table, and the threads that may still be
// inside it, without which it is never unloaded.
#ifndef CHIME_SOUND_PULSE_PULSE_LIBRARY_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_LIBRARY_LINUX_H_

#include "platform/bounded_call.h"
#include "sound/pulse/pulse_symbols_linux.h"

namespace chime::pulse {

// True once every function of the table is resolved. Repeated calls keep
// what is loaded.
bool Load();
bool Loaded();
// Unloads the library unless a thread of Threads may still be inside
// it; it then stays loaded for the rest of the process.
void Unload();

// Valid while Loaded, and for a thread of Threads until it
// returns.
const Functions& Library();
// Every thread that calls into the library, or owns a main loop whose own
// thread runs in it, runs counted here.
ThreadCount& Threads();

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_LIBRARY_LINUX_H_
