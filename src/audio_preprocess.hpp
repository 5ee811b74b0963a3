// Cleaning of one recorded utterance before recognition: a noise gate, trimming of quiet stretches
// at both ends, and peak normalisation. In place, no allocation, no failure.
#pragma once
#include <cstddef>
#include <span>

namespace audio_preprocess {

inline constexpr float TARGET_PEAK = 0.9f;
inline constexpr float NOISE_GATE = 0.005f;
inline constexpr float SILENCE_THRESHOLD = 0.01f;
inline constexpr size_t SILENCE_WINDOW = 480;  // 30 ms at 16 kHz
inline constexpr float MIN_PEAK = 0.001f;
inline constexpr float MAX_GAIN = 50.0f;

// Gates the whole slice, trims quiet windows at both ends and normalises the kept range; returns
// the kept range (a sub-slice of `samples`). Empty means silence only.
std::span<float> process(std::span<float> samples);

// The steps, exposed for the tests.
void applyNoiseGate(std::span<float> samples);
float windowRms(std::span<const float> window);
// [start, end) of the kept range; start == end == 0 for silence only.
struct Range {
    size_t start = 0;
    size_t end = 0;
};
Range trimSilence(std::span<const float> samples);
void normalize(std::span<float> samples);

}  // namespace audio_preprocess
