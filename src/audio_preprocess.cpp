// Noise gate, silence trimming and peak normalisation of one utterance.
#include "audio_preprocess.hpp"

#include <algorithm>
#include <cmath>

namespace audio_preprocess {

void applyNoiseGate(std::span<float> samples) {
    // Written as a select so the loop vectorises; NaN compares false and stays as it is.
    for (float& x : samples) x = std::fabs(x) < NOISE_GATE ? 0.0f : x;
}

// The divisor is the fixed SILENCE_WINDOW, so the result is a true RMS only for a slice of exactly
// that length.
float windowRms(std::span<const float> window) {
    float sum = 0.0f;
    for (float x : window) sum += x * x;
    return std::sqrt(sum / static_cast<float>(SILENCE_WINDOW));
}

namespace {
// Needs from + SILENCE_WINDOW <= s.size(); both loops in trimSilence keep to that.
bool loud(std::span<const float> s, size_t from) { return windowRms(s.subspan(from, SILENCE_WINDOW)) > SILENCE_THRESHOLD; }
}  // namespace

Range trimSilence(std::span<const float> samples) {
    const size_t n = samples.size();
    if (n < SILENCE_WINDOW) return {0, n};
    size_t start = 0;
    bool found = false;
    while (start + SILENCE_WINDOW <= n) {
        if (loud(samples, start)) {
            found = true;
            break;
        }
        start += SILENCE_WINDOW;
    }
    if (!found) return {0, 0};
    size_t end = n;
    // These windows count back from the end: with n = 1000 and start = 0 they begin at 520, then
    // 40. The guard keeps end above start.
    while (end > start + SILENCE_WINDOW) {
        if (loud(samples, end - SILENCE_WINDOW)) break;
        end -= SILENCE_WINDOW;
    }
    return {start, end};
}

void normalize(std::span<float> samples) {
    float peak = 0.0f;
    for (float x : samples) peak = std::fabs(x) > peak ? std::fabs(x) : peak;  // NaN never raises it
    if (peak < MIN_PEAK) return;
    const float gain = TARGET_PEAK / peak;
    // A peak below about 0.018 (0.9 / 50) leaves the samples unscaled; the gain is not capped.
    if (gain > MAX_GAIN) return;
    for (float& x : samples) x = std::max(-1.0f, std::min(1.0f, x * gain));
}

std::span<float> process(std::span<float> samples) {
    if (samples.empty()) return samples;
    // Gating first means zeroed noise adds nothing to the window RMS; the peak comes last, from
    // the kept range alone.
    applyNoiseGate(samples);
    Range r = trimSilence(samples);
    std::span<float> kept = samples.subspan(r.start, r.end - r.start);
    if (kept.empty()) return kept;
    normalize(kept);
    return kept;
}

}  // namespace audio_preprocess
