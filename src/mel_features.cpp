// Log-mel front end. The fast path packs the real 512-point frame into a 256-point complex
// transform (4-wide vector butterflies), sums only the non-zero filter weights and writes one
// column per frame; its tables are rebuilt on every call in a fixed-size record, so the result is
// the only allocation. computeLogMelReference keeps the plain definition for comparison.
#include "mel_features.hpp"

#include <cmath>
#include <cstring>
#include <new>

namespace mel_features {

namespace {

// Turns a span of audio samples into a matrix of log filter energies, one row per filter and one
// column per frame. In computeLogMel each frame is cut around a multiple of the hop,
// pre-emphasised and windowed, then transformed to power, weighted by the filters and logged. The
// stages share one Tables record, which buildTables must fill before windowFrame, framePower or
// fft256 read it. compute adds normalize as a last pass, because the mean and deviation of a row
// are known only once its columns are written.
constexpr size_t N_HALF = N_FFT / 2;  // 256 complex points in the packed transform
constexpr float TWO_PI_F = 6.2831855f;

typedef float v4f __attribute__((vector_size(16)));
typedef int v4si __attribute__((vector_size(16)));

// The memcpy makes no demand on alignment, which the callers rely on: framePower loads from index
// 1 and windowFrame from one sample before the current one.
inline v4f load4(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }

// Frames are centred on samples 0, 160, 320 and so on. 1600 samples give 11 frames, the last
// centred just past the end, and 10 of them count as valid. 100 samples give one frame, and
// validCount lifts its 0 to 1 so that normalize has something to divide by.
size_t frameCount(size_t n) { return n / HOP_SIZE + 1; }
size_t validCount(size_t n) { return n / HOP_SIZE > 0 ? n / HOP_SIZE : 1; }

::Result<Result> allocResult(size_t n_samples) {
    Result r;
    r.n_frames = frameCount(n_samples);
    r.valid_frames = validCount(n_samples);
    try {
        r.features.assign(N_MELS * r.n_frames, 0.0f);
    } catch (const std::bad_alloc&) {
        // Only this allocation failure is turned into an error value, so callers test the result
        // before they touch the features.
        return fail(Error::OutOfMemory);
    }
    return r;
}

// Every table of one call (about 100 KB; fine on the 16 MiB stacks of this program's threads).
struct Tables {
    float window[WIN_SIZE];
    float centers[N_MELS + 2];
    float filterbank[N_MELS * N_BINS];
    float tw_re[N_HALF], tw_im[N_HALF];  // e^(-2 pi i k / 512)
    // Non-zero stretch of each filter: bins [lo, lo + len), weights at wts[off ...].
    uint16_t lo[N_MELS], len[N_MELS], off[N_MELS];
    // Two weights per bin are enough: a frequency between two neighbouring edges lies on the
    // falling side of one triangle and the rising side of the next, and on an edge all but one
    // weight are 0.
    float wts[2 * N_BINS];
    uint8_t rev[N_HALF];                       // 8-bit bit reversal
    float st_re[N_HALF - 1], st_im[N_HALF - 1];  // stage of half h: e^(-2 pi i j / 2h) at h - 1 + j
};

void buildTables(Tables& t) {
    hannWindow(t.window);
    computeMelFilterbank(t.centers, t.filterbank);
    fftTwiddles(t.tw_re, t.tw_im);
    size_t n = 0;
    for (size_t m = 0; m < N_MELS; ++m) {
        const float* row = t.filterbank + m * N_BINS;
        // A triangle has a single unbroken run of positive weights, so its first bin and its
        // length describe it fully. A row without positive weights would get lo = 257 and length
        // 0, and its energy sum would stay 0.
        size_t lo = 0;
        while (lo < N_BINS && !(row[lo] > 0.0f)) ++lo;
        size_t hi = lo;
        while (hi < N_BINS && row[hi] > 0.0f) ++hi;
        t.lo[m] = static_cast<uint16_t>(lo);
        t.len[m] = static_cast<uint16_t>(hi - lo);
        t.off[m] = static_cast<uint16_t>(n);
        for (size_t k = lo; k < hi; ++k) t.wts[n++] = row[k];
    }
    // Mirrors the 8 index bits: 1 becomes 128 and 6 (00000110) becomes 96 (01100000). The mapping
    // is one to one, so framePower fills each slot exactly once when it scatters through it.
    for (unsigned i = 0; i < N_HALF; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) r |= 1u << (7 - b);
        t.rev[i] = static_cast<uint8_t>(r);
    }
    // Twiddles of the 256-point transform are every other one of the 512-point table.
    for (size_t h = 1; h < N_HALF; h *= 2) {
        // The stages lie end to end: half h takes h entries from h - 1, and 1 + 2 + ... + 128 =
        // 255 fills the arrays. For h = 4 the step is 64, so entries 3 to 6 come from table
        // positions 0, 64, 128 and 192. Storing them side by side is what lets fft256 load four at
        // once.
        size_t step = N_FFT / (2 * h);
        for (size_t j = 0; j < h; ++j) {
            t.st_re[h - 1 + j] = t.tw_re[j * step];
            t.st_im[h - 1 + j] = t.tw_im[j * step];
        }
    }
}

// 256-point complex transform over bit-reversed input, in place.
void fft256(const Tables& t, float* __restrict re, float* __restrict im) {
    // First two stages as one radix-4 pass: their twiddles are 1 and -i.
    for (size_t s = 0; s < N_HALF; s += 4) {
        // All eight inputs are read into locals first, since the writes below go to the same four
        // slots.
        float r0 = re[s] + re[s + 1], i0 = im[s] + im[s + 1];
        float r1 = re[s] - re[s + 1], i1 = im[s] - im[s + 1];
        float r2 = re[s + 2] + re[s + 3], i2 = im[s + 2] + im[s + 3];
        float r3 = re[s + 2] - re[s + 3], i3 = im[s + 2] - im[s + 3];
        re[s] = r0 + r2;
        im[s] = i0 + i2;
        re[s + 2] = r0 - r2;
        im[s + 2] = i0 - i2;
        re[s + 1] = r1 + i3;  // r1 + (-i)(r3 + i i3)
        im[s + 1] = i1 - r3;
        re[s + 3] = r1 - i3;
        im[s + 3] = i1 + r3;
    }
    // Six stages remain, h = 4 to 128, which with the two above make the 8 that 256 points need.
    // Each h is a multiple of 4, so the vector loop has no remainder, and the upper and lower
    // halves of a butterfly never overlap within one load.
    for (size_t h = 4; h < N_HALF; h *= 2) {
        const float* wr = t.st_re + h - 1;
        const float* wi = t.st_im + h - 1;
        for (size_t s = 0; s < N_HALF; s += 2 * h) {
            for (size_t j = 0; j < h; j += 4) {
                float* ar = re + s + j;
                float* ai = im + s + j;
                float* br = ar + h;
                float* bi = ai + h;
                v4f w_r = load4(wr + j), w_i = load4(wi + j);
                v4f b_r = load4(br), b_i = load4(bi);
                v4f a_r = load4(ar), a_i = load4(ai);
                v4f p_r = w_r * b_r - w_i * b_i;
                v4f p_i = w_r * b_i + w_i * b_r;
                store4(br, a_r - p_r);
                store4(bi, a_i - p_i);
                store4(ar, a_r + p_r);
                store4(ai, a_i + p_i);
            }
        }
    }
}

// Power spectrum of one windowed frame (400 values placed at 56 .. 455 of a zero 512-point frame).
void framePower(const Tables& t, const float* xw, float* power) {
    alignas(16) float zr[N_HALF];
    alignas(16) float zi[N_HALF];
    // z[n] = x[2n] + i x[2n+1]; only n = 28 .. 227 hold window positions, the rest are zeros.
    constexpr size_t first = WINDOW_OFFSET / 2;
    constexpr size_t last = (WINDOW_OFFSET + WIN_SIZE) / 2;
    // The arrays start uninitialised and the transform reads all 256 slots, so the padding has to
    // be written out. Values go straight to their bit-reversed slots, which spares a separate
    // reordering pass before fft256.
    for (size_t n = 0; n < first; ++n) zr[t.rev[n]] = zi[t.rev[n]] = 0.0f;
    for (size_t n = last; n < N_HALF; ++n) zr[t.rev[n]] = zi[t.rev[n]] = 0.0f;
    for (size_t n = first; n < last; ++n) {
        // At n = 28 this takes xw[0] and xw[1], at n = 227 xw[398] and xw[399]. The pairing works
        // because the offset of 56 is even.
        zr[t.rev[n]] = xw[2 * n - WINDOW_OFFSET];
        zi[t.rev[n]] = xw[2 * n + 1 - WINDOW_OFFSET];
    }
    fft256(t, zr, zi);
    // Split into the transform of the even and odd samples, then combine:
    // X[k] = E[k] + W^k O[k], E = (Z[k] + conj Z[256-k]) / 2, O = (Z[k] - conj Z[256-k]) / 2i.
    power[0] = (zr[0] + zi[0]) * (zr[0] + zi[0]);
    power[N_HALF] = (zr[0] - zi[0]) * (zr[0] - zi[0]);
    size_t k = 1;
    const v4f half = {0.5f, 0.5f, 0.5f, 0.5f};
    // Starts at 1 because bin 0 has no mirror partner in the arrays. The passes begin at k = 1, 5,
    // ..., 249 and cover bins 1 to 252.
    for (; k + 4 <= N_HALF; k += 4) {
        v4f ar = load4(zr + k), ai = load4(zi + k);
        // The partners of k to k + 3 run downwards from 256 - k, so the block is loaded from its
        // low end and reversed. For k = 1 slots 252 to 255 become 255, 254, 253, 252. The
        // imaginary part is also negated here, which makes it the conjugate.
        v4f br = __builtin_shuffle(load4(zr + N_HALF - k - 3), (v4si){3, 2, 1, 0});
        v4f bi = -__builtin_shuffle(load4(zi + N_HALF - k - 3), (v4si){3, 2, 1, 0});
        v4f er = half * (ar + br), ei = half * (ai + bi);
        // Dividing dr + i di by 2i gives di / 2 - i dr / 2, so real and imaginary parts change
        // places and one changes sign.
        v4f or_ = half * (ai - bi), oi = -half * (ar - br);
        v4f wr = load4(t.tw_re + k), wi = load4(t.tw_im + k);
        v4f xr = er + wr * or_ - wi * oi;
        v4f xi = ei + wr * oi + wi * or_;
        store4(power + k, xr * xr + xi * xi);
    }
    // Handles bins 253, 254 and 255, where a further block of four would run into bin 256. The
    // arithmetic is the same as in the vector loop.
    for (; k < N_HALF; ++k) {
        float ar = zr[k], ai = zi[k];
        float br = zr[N_HALF - k], bi = -zi[N_HALF - k];
        float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        float dr = ar - br, di = ai - bi;
        float or_ = 0.5f * di, oi = -0.5f * dr;  // (d) / 2i
        float xr = er + t.tw_re[k] * or_ - t.tw_im[k] * oi;
        float xi = ei + t.tw_re[k] * oi + t.tw_im[k] * or_;
        power[k] = xr * xr + xi * xi;
    }
}

void windowFrame(const Tables& t, std::span<const float> s, size_t frame, float* xw) {
    // Signed, because the first frames begin before the signal: frame 0 starts at -200, frame 1 at
    // -40 and frame 2 at 120.
    ptrdiff_t start = static_cast<ptrdiff_t>(frame * HOP_SIZE) - static_cast<ptrdiff_t>(WIN_SIZE / 2);
    // The vector path reads from start - 1 to start + 399, so start must be at least 1 and the
    // whole window must lie inside the signal. Frame 2 qualifies once there are 520 samples. Other
    // frames go through preemphasizedAt, which supplies zeros outside the signal.
    if (start >= 1 && static_cast<size_t>(start) + WIN_SIZE <= s.size()) {
        const float* cur = s.data() + start;
        const v4f k = {-PRE_EMPH, -PRE_EMPH, -PRE_EMPH, -PRE_EMPH};
        for (size_t i = 0; i < WIN_SIZE; i += 4)
            store4(xw + i, (k * load4(cur + i - 1) + load4(cur + i)) * load4(t.window + i));
        return;
    }
    for (size_t i = 0; i < WIN_SIZE; ++i) xw[i] = preemphasizedAt(s, start + static_cast<ptrdiff_t>(i)) * t.window[i];
}

}  // namespace

float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
// Exact inverse of hzToMel apart from rounding; a change to the constants of one must be made in
// the other, or the filter edges move.
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

void computeMelFilterbank(float centers[N_MELS + 2], float filterbank[N_MELS * N_BINS]) {
    const float mel_low = hzToMel(MEL_LOW);
    const float mel_high = hzToMel(MEL_HIGH);
    for (size_t i = 0; i < N_MELS + 2; ++i)
        centers[i] = melToHz(mel_low + (mel_high - mel_low) * static_cast<float>(i) / static_cast<float>(N_MELS + 1));
    for (size_t m = 0; m < N_MELS; ++m) {
        // Filter m spans edges m to m + 2, so each triangle peaks where the next one begins and
        // neighbours overlap by half.
        const float left = centers[m], center = centers[m + 1], right = centers[m + 2];
        for (size_t k = 0; k < N_BINS; ++k) {
            const float f = static_cast<float>(k) * static_cast<float>(SAMPLE_RATE) / static_cast<float>(N_FFT);
            float w = 0.0f;
            // The centre belongs to the rising side, where the weight reaches 1. The width tests
            // keep coinciding edges from dividing by zero. Bins are 31.25 Hz apart, so bin 256 is
            // at 8000 Hz.
            if (f >= left && f <= center && center > left)
                w = (f - left) / (center - left);
            else if (f > center && f <= right && right > center)
                w = (right - f) / (right - center);
            filterbank[m * N_BINS + k] = w;
        }
    }
}

void hannWindow(float window[WIN_SIZE]) {
    for (size_t i = 0; i < WIN_SIZE; ++i) {
        // Dividing by 400 rather than 399 makes the window periodic: it is 0 at i = 0 and peaks at
        // 1 at i = 200, with no second zero at i = 399.
        float angle = (static_cast<float>(i) * TWO_PI_F) / static_cast<float>(WIN_SIZE);
        window[i] = (1.0f - std::cos(angle)) * 0.5f;
    }
}

void fftTwiddles(float twiddle_re[N_FFT / 2], float twiddle_im[N_FFT / 2]) {
    for (size_t k = 0; k < N_FFT / 2; ++k) {
        // Each angle is computed from k directly, so rounding does not build up along the table.
        // At k = 128 it is a quarter turn, giving about (0, -1).
        float angle = static_cast<float>(k) * (-TWO_PI_F) * (1.0f / static_cast<float>(N_FFT));
        twiddle_re[k] = std::cos(angle);
        twiddle_im[k] = std::sin(angle);
    }
}

float preemphasizedAt(std::span<const float> samples, ptrdiff_t idx) {
    if (idx < 0 || static_cast<size_t>(idx) >= samples.size()) return 0.0f;
    if (idx == 0) return samples[0];
    // A steady signal nearly vanishes: two samples of 0.5 give 0.5 - 0.485 = 0.015.
    return (-PRE_EMPH * samples[static_cast<size_t>(idx) - 1]) + samples[static_cast<size_t>(idx)];
}

void fft512(float re[N_FFT], float im[N_FFT], const float twiddle_re[N_FFT / 2], const float twiddle_im[N_FFT / 2]) {
    // Bit reversal over 9 bits with a reverse-carry increment.
    size_t j = 0;
    for (size_t i = 1; i < N_FFT; ++i) {
        // Adds 1 to j from the top bit down: set bits are cleared until a clear one is found and
        // set. j runs 256, 128, 384 for i = 1, 2, 3.
        size_t bit = N_FFT >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
        // Swaps each pair once, when its smaller index comes up; without the test the second visit
        // would undo the first.
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t len = 2; len <= N_FFT; len *= 2) {
        size_t half = len / 2, step = N_FFT / len;
        for (size_t s = 0; s < N_FFT; s += len) {
            for (size_t k = 0; k < half; ++k) {
                float wr = twiddle_re[k * step], wi = twiddle_im[k * step];
                size_t a = s + k, b = a + half;
                float pr = wr * re[b] - wi * im[b];
                float pi = wr * im[b] + wi * re[b];
                // The b half is written first because it still needs the old a values; the product
                // was saved beforehand for the same reason.
                re[b] = re[a] - pr;
                im[b] = im[a] - pi;
                re[a] = re[a] + pr;
                im[a] = im[a] + pi;
            }
        }
    }
}

void normalize(Result& r) {
    const size_t n = r.n_frames, valid = r.valid_frames;
    for (size_t m = 0; m < N_MELS; ++m) {
        float* row = r.features.data() + m * n;
        double sum = 0.0, sq = 0.0;
        {
            // Four separate running sums leave room for vector code without reordering
            // floating-point additions; leftover columns go into the first sum.
            double a[4] = {0, 0, 0, 0};
            size_t t = 0;
            for (; t + 4 <= valid; t += 4)
                for (size_t j = 0; j < 4; ++j) a[j] += row[t + j];
            for (; t < valid; ++t) a[0] += row[t];
            sum = (a[0] + a[1]) + (a[2] + a[3]);
        }
        // Needs valid to be at least 1 and no more than n, which allocResult ensures.
        const double mean = sum / static_cast<double>(valid);
        {
            double a[4] = {0, 0, 0, 0};
            size_t t = 0;
            for (; t + 4 <= valid; t += 4)
                for (size_t j = 0; j < 4; ++j) {
                    double d = row[t + j] - mean;
                    a[j] += d * d;
                }
            for (; t < valid; ++t) {
                double d = row[t] - mean;
                a[0] += d * d;
            }
            sq = (a[0] + a[1]) + (a[2] + a[3]);
        }
        // Divides by valid - 1, or by 1 for a single frame. The epsilon is added after the root
        // and keeps a constant row from dividing by zero. Values 1 and 3 have mean 2 and deviation
        // 1.414, and become about -0.707 and 0.707.
        const double denom = std::sqrt(sq / static_cast<double>(valid >= 2 ? valid - 1 : 1)) + NORM_EPS;
        const double inv = 1.0 / denom;
        for (size_t t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) * inv);
        for (size_t t = valid; t < n; ++t) row[t] = 0.0f;
    }
}

::Result<Result> computeLogMel(std::span<const float> samples) {
    if (samples.empty()) return fail(Error::AudioTooShort);
    auto res = allocResult(samples.size());
    if (!res) return res;
    Result& r = *res;
    Tables t;
    buildTables(t);
    alignas(16) float xw[WIN_SIZE];
    float power[N_BINS];
    const size_t n = r.n_frames;
    float* out = r.features.data();
    for (size_t frame = 0; frame < n; ++frame) {
        windowFrame(t, samples, frame, xw);
        framePower(t, xw, power);
        for (size_t m = 0; m < N_MELS; ++m) {
            const float* w = t.wts + t.off[m];
            const float* p = power + t.lo[m];
            float e = 0.0f;
            for (size_t k = 0, len = t.len[m]; k < len; ++k) e += w[k] * p[k];
            // The guard bounds the logarithm when the energy is 0: silence gives about -16.64.
            // Rows are n apart, so one frame fills one column.
            out[m * n + frame] = std::log(e + LOG_GUARD);
        }
    }
    return res;
}

::Result<Result> compute(std::span<const float> samples) {
    auto r = computeLogMel(samples);
    // An error passes through untouched; normalize sees only a completed matrix.
    if (r) normalize(*r);
    return r;
}

::Result<Result> computeLogMelReference(std::span<const float> samples) {
    if (samples.empty()) return fail(Error::AudioTooShort);
    auto res = allocResult(samples.size());
    if (!res) return res;
    std::vector<float> fb(N_MELS * N_BINS);
    float centers[N_MELS + 2], window[WIN_SIZE], twr[N_FFT / 2], twi[N_FFT / 2];
    computeMelFilterbank(centers, fb.data());
    hannWindow(window);
    fftTwiddles(twr, twi);
    const size_t n = res->n_frames;
    for (size_t t = 0; t < n; ++t) {
        // Zeroed anew for each frame, since fft512 leaves its output in these arrays and the
        // window covers only 400 of the 512 places.
        float re[N_FFT] = {}, im[N_FFT] = {};
        for (size_t i = 0; i < WIN_SIZE; ++i)
            re[WINDOW_OFFSET + i] =
                preemphasizedAt(samples, static_cast<ptrdiff_t>(t * HOP_SIZE + i) - static_cast<ptrdiff_t>(WIN_SIZE / 2)) *
                window[i];
        fft512(re, im, twr, twi);
        float power[N_BINS];
        // The input is real, so bins above 256 mirror those below and are left out.
        for (size_t k = 0; k < N_BINS; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        for (size_t m = 0; m < N_MELS; ++m) {
            float e = 0.0f;
            for (size_t k = 0; k < N_BINS; ++k) {
                float w = fb[m * N_BINS + k];
                if (w > 0.0f) e += w * power[k];
            }
            res->features[m * n + t] = std::log(e + LOG_GUARD);
        }
    }
    return res;
}

}  // namespace mel_features
