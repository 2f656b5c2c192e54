/*
 * Turns a table into sound: a tone is parsed from its joined slots and synthesized, a WAV file is
 * named by slot 3, and either identifier then goes through the same play, poll and release.
 */
#include "command/commands.h"

#include <string>

#include "platform/delay.h"
#include "platform/text.h"
#include "tone/synthesizer.h"

namespace chime {
namespace {

constexpr int kFirstToneSlot = 3;
constexpr int kLastToneSlot = 7;
constexpr int kPollMs = 10;
constexpr std::int32_t kToneVolume = 25;

}  // namespace

ToneSettings ToneSettingsFromTable(const ArgumentTable& table) {
  std::string joined;
  // Slots are joined with nothing between them, so the comma must come from the arguments
  // themselves: "440," and "500" read as "440,500".
  for (int slot = kFirstToneSlot; slot <= kLastToneSlot; ++slot) {
    joined += table[slot];
  }
  const std::string tone_text = RemoveOccurrences(joined, " ");
  const float frequency = ParseReal(TextField(tone_text, 1, ','));
  // "440,0,500" has two commas, so field 3 gives 500 ms, or 0.5 s; "440,500" has one, so field 2
  // does.
  const int duration_field = CountOccurrences(tone_text, ",") > 1 ? 3 : 2;
  const float milliseconds =
      ParseReal(TextField(tone_text, duration_field, ','));
  const float duration = static_cast<float>(double{milliseconds} / 1000.0);
  return {frequency, duration};
}

void ToneCommand(const ArgumentTable& table) {
  const ToneSettings tone = ToneSettingsFromTable(table);
  OpenSoundService();
  const SoundId id =
      SynthesizeTone(kNewSoundId, tone.frequency, tone.duration, kToneVolume,
                     0.0f, Sine, 0, 0);
  PlayAndWait(id);
}

void WavCommand(const ArgumentTable& table) {
  OpenSoundService();
  PlayAndWait(SoundFromFile(kNewSoundId, table[3]));
}

void PlayAndWait(SoundId id) {
  if (SoundExists(id)) PlaySoundOnce(id);
  do {
    DelayMs(kPollMs);
  } while (GetSoundStatus(id) == SoundPlaying);
  ReleaseSound(id);
}

}  // namespace chime
