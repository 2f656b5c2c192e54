// The millisecond sleep the playback wait is paced with. The first call
// makes the system's timer precise enough for short sleeps to end on time.
#ifndef CHIME_PLATFORM_DELAY_H_
#define CHIME_PLATFORM_DELAY_H_

namespace chime {

// Sleeps ms milliseconds, resuming after signals; returns at once for
// ms <= 0.
void DelayMs(int ms);

// Undoes what the first DelayMs changed in the system's timer, if anything;
// for the shutdown.
void RestoreTimerResolution();

}  // namespace chime

#endif  // CHIME_PLATFORM_DELAY_H_
