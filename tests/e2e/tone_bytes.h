// What the tone command should play, computed in the test process by the
// same synthesizer: the end-to-end tests compare captures against it.
#ifndef CHIME_TESTS_E2E_TONE_BYTES_H_
#define CHIME_TESTS_E2E_TONE_BYTES_H_

#include <cstdint>
#include <vector>

namespace chime::testing_support {

// The sample bytes the tone command's synthesis of this tone leaves in the
// WAV image, cut to the whole frames the image holds. The playback service
// is not open in the test process, so nothing plays.
std::vector<std::uint8_t> ToneCommandBytes(float frequency, float duration);

}  // namespace chime::testing_support

#endif  // CHIME_TESTS_E2E_TONE_BYTES_H_
