#include "support/storm_locator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace chime::testing_support {
namespace {

// A correlation peak counts as a sound when it stands this many times
// above the correlation's RMS around it: the largest of 10^6 offsets of
// pure noise stays near 5.
constexpr double kPeakRatio = 7.0;
// Fewer frames heard than this are not taken for a copy: a fit to noise.
constexpr std::size_t kLeastFrames = 32;
// A departure is the sound's own when the residual from there correlates
// with the sound by at least this (normalized) fraction; a bystander's
// correlation is about 1/sqrt(frames).
constexpr double kOwnDeparture = 0.15;
// Rounds of search: each finds what the ones before left in the residual.
constexpr int kRounds = 8;
// Sweeps of fitting every part again, until none changes; a few suffice.
constexpr int kSweeps = 50;

struct Cpx {
  double re = 0;
  double im = 0;
};

Cpx Mul(Cpx a, Cpx b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// In-place iterative radix-2 transform; roots[k] = exp(-2 pi i k / n) for
// k < n / 2. The inverse is not scaled: only the peaks' ratios matter.
void Fft(std::vector<Cpx>& a, const std::vector<Cpx>& roots, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2;
    const std::size_t step = n / len;
    for (std::size_t start = 0; start < n; start += len) {
      for (std::size_t k = 0; k < half; ++k) {
        Cpx w = roots[k * step];
        if (inverse) w.im = -w.im;
        const Cpx u = a[start + k];
        const Cpx v = Mul(a[start + k + half], w);
        a[start + k] = {u.re + v.re, u.im + v.im};
        a[start + k + half] = {u.re - v.re, u.im - v.im};
      }
    }
  }
}

struct Peak {
  std::size_t offset = 0;
  double value = 0;
  double rms = 0;
};

// The largest of values[0..limit), and the RMS around it: over the offsets
// within a sound's length either side, where the other sounds it overlaps
// lie; the silence elsewhere in a recording says nothing of that noise.
Peak PeakOf(const std::vector<Cpx>& values, std::size_t limit, bool imag,
            std::size_t span) {
  // The imaginary part holds the second sound's correlation negated.
  auto at = [&](std::size_t i) { return imag ? -values[i].im : values[i].re; };
  Peak peak;
  double best = -1;
  for (std::size_t i = 0; i < limit; ++i) {
    if (at(i) > best) {
      best = at(i);
      peak.offset = i;
    }
  }
  peak.value = best;
  const std::size_t from = peak.offset > span ? peak.offset - span : 0;
  const std::size_t to = std::min(limit, peak.offset + span + 1);
  double squares = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (i != peak.offset) squares += at(i) * at(i);
  }
  peak.rms = std::sqrt(squares / static_cast<double>(std::max<std::size_t>(
                                     to - from - 1, 1)));
  return peak;
}

struct Placement {
  std::size_t sound;
  HeardPart part;
};

// The run of sound's frames, aligned at offset, that best explains residual
// (which must not hold it already): the frames [first, last) whose taking
// away most lowers the residual's energy, the largest sum over a run of
// 2 r s - s^2. A whole sound's run is all of it, a cut one's its start.
HeardPart FitPart(const std::vector<std::int32_t>& residual,
                  const std::vector<std::int16_t>& sound, std::size_t offset) {
  const std::size_t available =
      std::min(sound.size(), residual.size() - offset);
  HeardPart best{offset, 0, 0};
  std::int64_t best_gain = 0;
  std::int64_t gain = 0;
  std::size_t start = 0;
  for (std::size_t n = 0; n < available; ++n) {
    const std::int64_t s = sound[n];
    if (gain <= 0) {
      gain = 0;
      start = n;
    }
    gain += 2 * residual[offset + n] * s - s * s;
    if (gain > best_gain) {
      best_gain = gain;
      best.first = start;
      best.last = n + 1;
    }
  }
  return best;
}

std::size_t Length(const HeardPart& part) { return part.last - part.first; }

void Apply(std::vector<std::int32_t>& residual,
           const std::vector<std::int16_t>& sound, const HeardPart& part,
           int sign) {
  for (std::size_t n = part.first; n < part.last; ++n) {
    residual[part.offset + n] -= sign * sound[n];
  }
}

}  // namespace

std::vector<std::int16_t> StormNoise(int index, std::size_t frames) {
  // splitmix64 (no library generator, whose sequence may differ between
  // platforms); its state only counts up, so each index starts it at a
  // scrambled point, far from every other index's run.
  auto scramble = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  std::uint64_t state = scramble(static_cast<std::uint64_t>(index) + 1);
  std::vector<std::int16_t> noise(frames);
  for (auto& sample : noise) {
    state += 0x9E3779B97F4A7C15ULL;
    const std::uint64_t z = scramble(state);
    const int magnitude = static_cast<int>(z % kStormAmplitude) + 1;
    sample = static_cast<std::int16_t>((z >> 32) & 1 ? magnitude : -magnitude);
  }
  return noise;
}

bool StormVerdict::Clean() const {
  return residual_frames == 0 &&
         std::all_of(sounds.begin(), sounds.end(),
                     [](const SoundVerdict& s) { return s.Whole(); });
}

StormVerdict LocateSounds(
    const std::vector<std::int16_t>& recording,
    const std::vector<std::vector<std::int16_t>>& sounds) {
  StormVerdict verdict;
  verdict.recording_frames = recording.size();
  verdict.sounds.resize(sounds.size());
  for (std::size_t i = 0; i < sounds.size(); ++i) {
    verdict.sounds[i].frames = sounds[i].size();
  }
  std::vector<std::int32_t> residual(recording.begin(), recording.end());
  const std::size_t length = recording.size();
  std::size_t longest = 1;
  for (const auto& s : sounds) longest = std::max(longest, s.size());
  std::size_t n = 1;
  while (n < length + longest) n <<= 1;
  std::vector<Cpx> roots(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle =
        -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    roots[k] = {std::cos(angle), std::sin(angle)};
  }

  std::vector<Placement> placements;
  std::vector<Cpx> spectrum(n);
  std::vector<Cpx> work(n);
  for (int round = 0; round < kRounds && length > 0; ++round) {
    if (std::all_of(residual.begin(), residual.end(),
                    [](std::int32_t v) { return v == 0; })) {
      break;
    }
    std::fill(spectrum.begin(), spectrum.end(), Cpx{});
    for (std::size_t at = 0; at < length; ++at) spectrum[at].re = residual[at];
    Fft(spectrum, roots, false);
    std::vector<Placement> found;
    // Two sounds a transform: a in the real part, b in the imaginary. The
    // residual is real, so the inverse of R conj(A + iB) holds a's
    // correlation in its real part and b's, negated, in its imaginary.
    for (std::size_t first = 0; first < sounds.size(); first += 2) {
      const bool pair = first + 1 < sounds.size();
      std::fill(work.begin(), work.end(), Cpx{});
      for (std::size_t at = 0; at < sounds[first].size(); ++at) {
        work[at].re = sounds[first][at];
      }
      if (pair) {
        for (std::size_t at = 0; at < sounds[first + 1].size(); ++at) {
          work[at].im = sounds[first + 1][at];
        }
      }
      Fft(work, roots, false);
      for (std::size_t k = 0; k < n; ++k) {
        work[k] = Mul(spectrum[k], Cpx{work[k].re, -work[k].im});
      }
      Fft(work, roots, true);
      for (std::size_t which = first; which < first + (pair ? 2 : 1);
           ++which) {
        const Peak peak =
            PeakOf(work, length, which != first, sounds[which].size());
        if (peak.value <= 0 || peak.value <= kPeakRatio * peak.rms) continue;
        const HeardPart part = FitPart(residual, sounds[which], peak.offset);
        if (Length(part) < kLeastFrames) continue;
        found.push_back({which, part});
      }
    }
    if (found.empty()) break;
    for (const Placement& p : found) {
      Apply(residual, sounds[p.sound], p.part, 1);
      placements.push_back(p);
    }
    // Each part was fitted beside copies not yet found. Fit them again, one
    // at a time, until none changes, from every copy whole: sounds that
    // start or end together are then each fitted beside the others whole,
    // where from parts fitted apart their trimmed edges would hold each
    // other trimmed.
    for (Placement& p : placements) {
      Apply(residual, sounds[p.sound], p.part, -1);
      p.part.first = 0;
      p.part.last = std::min(sounds[p.sound].size(), length - p.part.offset);
      Apply(residual, sounds[p.sound], p.part, 1);
    }
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
      bool changed = false;
      for (Placement& p : placements) {
        Apply(residual, sounds[p.sound], p.part, -1);
        HeardPart part = FitPart(residual, sounds[p.sound], p.part.offset);
        if (Length(part) < kLeastFrames) part.last = part.first;
        changed = changed || part.first != p.part.first ||
                  part.last != p.part.last;
        p.part = part;
        Apply(residual, sounds[p.sound], p.part, 1);
      }
      if (!changed) break;
    }
    std::erase_if(placements,
                  [](const Placement& p) { return Length(p.part) == 0; });
  }

  std::sort(placements.begin(), placements.end(),
            [](const Placement& a, const Placement& b) {
              return a.part.offset + a.part.first <
                     b.part.offset + b.part.first;
            });
  for (const Placement& p : placements) {
    SoundVerdict& sound = verdict.sounds[p.sound];
    const HeardPart& part = p.part;
    if (!sound.parts.empty()) {
      // The sound stops following on from the part before (frames dropped,
      // repeated, or a gap) where that part ends.
      const HeardPart& before = sound.parts.back();
      const bool whole_copies = before.first == 0 &&
                                before.last == sound.frames &&
                                part.first == 0 && part.last == sound.frames;
      if (!whole_copies) {
        sound.departs = std::min(sound.departs, before.last);
      }
    } else if (part.first > 0) {
      sound.departs = 0;
    }
    sound.parts.push_back(part);
    if (part.offset + part.last == length && part.last < sound.frames) {
      sound.at_recording_end = true;
    }
    const std::vector<std::int16_t>& s = sounds[p.sound];
    std::size_t first = kNoFrame;
    for (std::size_t at = part.first; at < part.last; ++at) {
      if (residual[part.offset + at] != 0) {
        first = at;
        break;
      }
    }
    if (first == kNoFrame) continue;
    double together = 0;
    double residual_energy = 0;
    double sound_energy = 0;
    for (std::size_t at = first; at < part.last; ++at) {
      const double r = residual[part.offset + at];
      together += r * s[at];
      residual_energy += r * r;
      sound_energy += static_cast<double>(s[at]) * s[at];
    }
    if (std::abs(together) >=
        kOwnDeparture * std::sqrt(residual_energy * sound_energy)) {
      sound.departs = std::min(sound.departs, first);
    }
  }
  for (std::size_t at = 0; at < length; ++at) {
    if (residual[at] == 0) continue;
    ++verdict.residual_frames;
    if (verdict.first_residual == kNoFrame) verdict.first_residual = at;
  }
  return verdict;
}

bool SoundVerdict::OnlyWholeCopies() const {
  return departs == kNoFrame &&
         std::all_of(parts.begin(), parts.end(), [&](const HeardPart& p) {
           return p.first == 0 && p.last == frames;
         });
}

std::string Describe(const SoundVerdict& verdict) {
  const std::string of = " of " + std::to_string(verdict.frames);
  const auto& parts = verdict.parts;
  if (parts.empty()) return "not heard";
  if (verdict.OnlyWholeCopies()) {
    if (parts.size() == 1) {
      return "heard whole from frame " + std::to_string(parts[0].offset);
    }
    std::string text =
        "heard " + std::to_string(parts.size()) + " times, from frames";
    for (const HeardPart& p : parts) {
      text += ' ';
      text += std::to_string(p.offset);
    }
    return text;
  }
  if (parts.size() == 1 && parts[0].first == 0 &&
      verdict.departs == kNoFrame) {
    return "cut at frame " + std::to_string(parts[0].last) + of +
           " (from frame " + std::to_string(parts[0].offset) + ")" +
           (verdict.at_recording_end ? ", where the recording ends" : "");
  }
  std::string text = "departs at frame " + std::to_string(verdict.departs) +
                     of + "; heard";
  for (const HeardPart& p : parts) {
    text += " frames " + std::to_string(p.first) + "-" +
            std::to_string(p.last) + " from frame " +
            std::to_string(p.offset + p.first) + ",";
  }
  text.pop_back();
  return text;
}

std::string DescribeResidual(const StormVerdict& verdict) {
  if (verdict.residual_frames == 0) {
    return "the rest of the recording is silence";
  }
  return std::to_string(verdict.residual_frames) + " of the recording's " +
         std::to_string(verdict.recording_frames) +
         " frames differ from the sum of the sounds found, the first at "
         "frame " +
         std::to_string(verdict.first_residual);
}

}  // namespace chime::testing_support
