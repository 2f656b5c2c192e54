// Process-level services: keeping the process silent whatever the
// libraries it loads try to print, and ending it at once.
#ifndef CHIME_PLATFORM_PROCESS_H_
#define CHIME_PLATFORM_PROCESS_H_

namespace chime {

// Points standard output and standard error somewhere silent. Sound-server
// client libraries write there on their own, beyond any error handler.
void SilenceStandardStreams();

// Ends the process with status 0 without running exit handlers or library
// destructors, for when another thread may still be inside a library.
[[noreturn]] void EndProcessNow();

}  // namespace chime

#endif  // CHIME_PLATFORM_PROCESS_H_
