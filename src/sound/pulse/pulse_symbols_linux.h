// The libpulse functions the pulse-protocol route calls, in one list. Each
// entry becomes a pointer typed from the library's own declaration, and all
// are resolved together, so a missing one makes the whole library
// unavailable.
#ifndef CHIME_SOUND_PULSE_PULSE_SYMBOLS_LINUX_H_
#define CHIME_SOUND_PULSE_PULSE_SYMBOLS_LINUX_H_

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

namespace chime::pulse {

// X is a macro that the user of the list passes in; it is applied to each function in turn, so
// declarations and lookups made from the list cannot drift apart. A name must be spelled as the
// library exports it, since it serves as the member's name and can be turned into the symbol
// string with #name. A new entry also needs the header that declares it included above.
#define CHIME_PULSE_FUNCTIONS(X)       \
  X(pa_threaded_mainloop_new)          \
  X(pa_threaded_mainloop_free)         \
  X(pa_threaded_mainloop_start)        \
  X(pa_threaded_mainloop_stop)         \
  X(pa_threaded_mainloop_lock)         \
  X(pa_threaded_mainloop_unlock)       \
  X(pa_threaded_mainloop_wait)         \
  X(pa_threaded_mainloop_signal)       \
  X(pa_threaded_mainloop_get_api)      \
  X(pa_context_new)                    \
  X(pa_context_set_state_callback)     \
  X(pa_context_connect)                \
  X(pa_context_get_state)              \
  X(pa_context_errno)                  \
  X(pa_context_get_server)             \
  X(pa_context_disconnect)             \
  X(pa_context_unref)                  \
  X(pa_context_rttime_new)             \
  X(pa_context_rttime_restart)         \
  X(pa_stream_new)                     \
  X(pa_stream_set_state_callback)      \
  X(pa_stream_set_write_callback)      \
  X(pa_stream_connect_playback)        \
  X(pa_stream_get_state)               \
  X(pa_stream_get_buffer_attr)         \
  X(pa_stream_writable_size)           \
  X(pa_stream_write)                   \
  X(pa_stream_drain)                   \
  X(pa_stream_update_timing_info)      \
  X(pa_stream_get_timing_info)         \
  X(pa_stream_disconnect)              \
  X(pa_stream_unref)                   \
  X(pa_operation_unref)                \
  X(pa_rtclock_now)                    \
  X(pa_usec_to_bytes)                  \
  X(pa_channel_map_init_extend)

struct Functions {
// X(pa_stream_new) becomes decltype(&::pa_stream_new) pa_stream_new = nullptr. The leading ::
// reaches the library's function rather than the member of the same name, and decltype does not
// evaluate it, so the table needs no link to libpulse.
#define CHIME_PULSE_POINTER(name) decltype(&::name) name = nullptr;
  CHIME_PULSE_FUNCTIONS(CHIME_PULSE_POINTER)
#undef CHIME_PULSE_POINTER
};

}  // namespace chime::pulse

#endif  // CHIME_SOUND_PULSE_PULSE_SYMBOLS_LINUX_H_
