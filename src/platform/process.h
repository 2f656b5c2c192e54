// Process-level services: keeping the process silent, whatever the
// libraries it loads try to print.
#ifndef CHIME_PLATFORM_PROCESS_H_
#define CHIME_PLATFORM_PROCESS_H_

namespace chime {

// Points standard output and standard error at /dev/null. Sound-server
// client libraries write there on their own, beyond any error handler.
void SilenceStandardStreams();

}  // namespace chime

#endif  // CHIME_PLATFORM_PROCESS_H_
