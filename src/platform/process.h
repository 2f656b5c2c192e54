// Process-level services: a process that stays silent whatever the
// libraries it loads try to print, that no signal or low limit ends early,
// and that can end at once.
#ifndef CHIME_PLATFORM_PROCESS_H_
#define CHIME_PLATFORM_PROCESS_H_

namespace chime {

// Called first thing. Points standard output and standard error somewhere
// silent (sound-server client libraries write there on their own, beyond
// any error handler), keeps a closed pipe from ending the process, and
// gives the libraries the descriptors and stack they need where the
// system allows it.
void PrepareProcess();

// Ends the process with status 0 without running exit handlers or library
// destructors, for when another thread may still be inside a library.
[[noreturn]] void EndProcessNow();

}  // namespace chime

#endif  // CHIME_PLATFORM_PROCESS_H_
