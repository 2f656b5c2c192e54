// The libasound functions the ALSA backend calls, in one list. Each entry
// becomes a pointer typed from the library's own declaration, and all are
// resolved together, so a missing one makes the whole library unavailable.
#ifndef CHIME_SOUND_ALSA_ALSA_SYMBOLS_LINUX_H_
#define CHIME_SOUND_ALSA_ALSA_SYMBOLS_LINUX_H_

#include <alsa/asoundlib.h>

namespace chime::alsa {

// Applies X to each name in turn with nothing in between, so whatever X expands to must bring its
// own semicolon or comma. A function added here gains its pointer in Functions without further
// edits, and its name must be spelled as asoundlib.h declares it.
#define CHIME_ALSA_FUNCTIONS(X)             \
  X(snd_lib_error_set_handler)              \
  X(snd_config_update_free_global)          \
  X(snd_pcm_open)                           \
  X(snd_pcm_dump)                           \
  X(snd_output_buffer_open)                 \
  X(snd_output_buffer_string)               \
  X(snd_output_close)                       \
  X(snd_pcm_close)                          \
  X(snd_pcm_nonblock)                       \
  X(snd_pcm_hw_params_malloc)               \
  X(snd_pcm_hw_params_free)                 \
  X(snd_pcm_hw_params_any)                  \
  X(snd_pcm_hw_params_set_access)           \
  X(snd_pcm_hw_params_set_format)           \
  X(snd_pcm_hw_params_set_channels)         \
  X(snd_pcm_hw_params_set_rate)             \
  X(snd_pcm_hw_params_set_period_size_near) \
  X(snd_pcm_hw_params_set_buffer_size_near) \
  X(snd_pcm_hw_params_get_period_size)      \
  X(snd_pcm_hw_params_get_period_size_min)  \
  X(snd_pcm_hw_params_get_buffer_size)      \
  X(snd_pcm_hw_params)                      \
  X(snd_pcm_sw_params_malloc)               \
  X(snd_pcm_sw_params_free)                 \
  X(snd_pcm_sw_params_current)              \
  X(snd_pcm_sw_params_set_start_threshold)  \
  X(snd_pcm_sw_params_set_avail_min)        \
  X(snd_pcm_sw_params_get_boundary)         \
  X(snd_pcm_sw_params_set_silence_threshold)\
  X(snd_pcm_sw_params_set_silence_size)     \
  X(snd_pcm_sw_params)                      \
  X(snd_pcm_writei)                         \
  X(snd_pcm_wait)                           \
  X(snd_pcm_recover)                        \
  X(snd_pcm_state)                          \
  X(snd_pcm_start)                          \
  X(snd_pcm_delay)                          \
  X(snd_pcm_avail)                          \
  X(snd_pcm_drop)                           \
  X(snd_pcm_drain)

// Members bear the library's own names, so a call reads as usual after the object:
// Library().snd_pcm_drain(pcm). Each is null until it is resolved, and must not be called before
// then.
struct Functions {
// The leading :: picks the library's global declaration rather than the member of the same name.
// For snd_pcm_drain this gives an int (*)(snd_pcm_t*) set to nullptr. As decltype does not
// evaluate its operand, naming the function here creates no link-time need for libasound.
#define CHIME_ALSA_POINTER(name) decltype(&::name) name = nullptr;
  CHIME_ALSA_FUNCTIONS(CHIME_ALSA_POINTER)
#undef CHIME_ALSA_POINTER
};

}  // namespace chime::alsa

#endif  // CHIME_SOUND_ALSA_ALSA_SYMBOLS_LINUX_H_
