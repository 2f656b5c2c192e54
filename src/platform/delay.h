// The millisecond sleep the playback wait is paced with. The first call
// tightens the thread's timer slack so that short sleeps end on time.
#ifndef CHIME_PLATFORM_DELAY_H_
#define CHIME_PLATFORM_DELAY_H_

namespace chime {

// Sleeps ms milliseconds, resuming after signals; returns at once for
// ms <= 0.
void DelayMs(int ms);

}  // namespace chime

#endif  // CHIME_PLATFORM_DELAY_H_
