// Log-mel features of 16 kHz mono audio: the local recognizer's own front end. The model file holds
// no feature extraction, so every constant here must stay what the model was trained with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/errors.hpp"

namespace mel_features {

inline constexpr uint32_t SAMPLE_RATE = 16000;  // taken as given; nothing is resampled
inline constexpr size_t WIN_SIZE = 400;         // 25 ms analysis window
inline constexpr size_t HOP_SIZE = 160;         // 10 ms, 100 frames a second
inline constexpr size_t N_FFT = 512;
inline constexpr size_t N_BINS = N_FFT / 2 + 1;  // 257
inline constexpr size_t N_MELS = 80;
inline constexpr size_t WINDOW_OFFSET = (N_FFT - WIN_SIZE) / 2;  // 56
inline constexpr float PRE_EMPH = 0.97f;
inline constexpr float MEL_LOW = 0.0f;
inline constexpr float MEL_HIGH = 8000.0f;
inline constexpr float LOG_GUARD = 5.9604645e-8f;  // 2^-24
inline constexpr float NORM_EPS = 1e-5f;

// Feature-major: element (m, t) is features[m * n_frames + t], the layout of a [1, 80, n_frames]
// tensor.
struct Result {
    std::vector<float> features;
    size_t n_frames = 0;      // samples / 160 + 1
    size_t valid_frames = 0;  // max(1, samples / 160)
};

// Normalised log-mel features (each row: zero mean, unit sample deviation over the valid frames;
// frames past them are 0). AudioTooShort for no samples, OutOfMemory.
::Result<Result> compute(std::span<const float> samples);
// The natural-log mel energies before normalisation (all n_frames columns filled).
::Result<Result> computeLogMel(std::span<const float> samples);
// Straightforward per-frame evaluation of the definition (complex 512-point transform, dense
// filterbank). Slow; the fast path is checked against it.
::Result<Result> computeLogMelReference(std::span<const float> samples);

// The steps, exposed for the tests.
float melToHz(float mel);
float hzToMel(float hz);
// 82 edge frequencies evenly spaced in HTK mel from 0 to 8000 Hz and the 80 x 257 triangle
// weights (peak 1, not area-normalised).
void computeMelFilterbank(float centers[N_MELS + 2], float filterbank[N_MELS * N_BINS]);
// Periodic Hann window of 400 points.
void hannWindow(float window[WIN_SIZE]);
// cos / sin of -2 pi k / 512 for k = 0 .. 255.
void fftTwiddles(float twiddle_re[N_FFT / 2], float twiddle_im[N_FFT / 2]);
// Pre-emphasised sample at idx: 0 outside the signal, the first sample as it is.
float preemphasizedAt(std::span<const float> samples, ptrdiff_t idx);
// In-place radix-2 decimation-in-time transform of 512 complex points, unscaled.
void fft512(float re[N_FFT], float im[N_FFT], const float twiddle_re[N_FFT / 2], const float twiddle_im[N_FFT / 2]);
// Rows normalised in place over the first valid_frames columns (mean and squared deviations
// accumulated in double, so a constant row becomes exactly 0); later columns become 0.
void normalize(Result& r);

}  // namespace mel_features
