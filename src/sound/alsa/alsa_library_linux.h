// libasound, loaded at run time so that a machine without it simply has no
// sound: its function table, and the threads that may still be inside it,
// without which it is never unloaded.
#ifndef CHIME_SOUND_ALSA_ALSA_LIBRARY_LINUX_H_
#define CHIME_SOUND_ALSA_ALSA_LIBRARY_LINUX_H_

#include "platform/bounded_call.h"
#include "sound/alsa/alsa_symbols_linux.h"

namespace chime {

// True once every function of the table is resolved. Repeated calls keep
// what is loaded.
bool LoadAlsa();
bool AlsaLoaded();
// Unloads the library unless a thread of AlsaThreads may still be inside
// it; it then stays loaded for the rest of the process.
void UnloadAlsa();

// Valid while AlsaLoaded, and for a thread of AlsaThreads until it returns.
const AlsaFunctions& Alsa();
// Every thread that calls into the library runs counted here.
ThreadCount& AlsaThreads();

}  // namespace chime

#endif  // CHIME_SOUND_ALSA_ALSA_LIBRARY_LINUX_H_
