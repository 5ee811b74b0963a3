// Speech synthesis with a ready engine: text preparation and tokens, duration prediction, text
// encoding, a seeded noise latent refined by the vector estimator, and the vocoder.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "supertonic.hpp"

namespace supertonic {

// ---- text ----

namespace {

// One rewrite rule; both views point at string literals, so the table owns no memory and can be
// constexpr.
struct Replacement {
    std::string_view needle, repl;
};

// Applied from first to last, each rule to the result of the one before, so the order matters. The
// rules that drop a space before punctuation stand last because earlier ones create such spaces:
// "[a]." becomes " a ." through the bracket rules and then " a." through the " ." rule.
constexpr Replacement kReplacements[] = {
    {"\xE2\x80\x93", "-"},  {"\xE2\x80\x91", "-"},  {"\xE2\x80\x94", "-"},  {"\xE2\x80\x9C", "\""},
    {"\xE2\x80\x9D", "\""}, {"\xE2\x80\x98", "'"},  {"\xE2\x80\x99", "'"},  {"\xC2\xB4", "'"},
    {"`", "'"},             {"_", " "},             {"[", " "},             {"]", " "},
    {"|", " "},             {"/", " "},             {"#", " "},             {"\xE2\x86\x92", " "},
    {"\xE2\x86\x90", " "},  {"@", " at "},          {"e.g.,", "for example,"}, {"i.e.,", "that is,"},
    {" ,", ","},            {" .", "."},            {" !", "!"},            {" ?", "?"},
    {" ;", ";"},            {" :", ":"},
};

// Tests single bytes. Bytes of multi-byte UTF-8 characters are 0x80 or above, so collapsing white
// space cannot split one.
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Continues behind each hit in the source text and does not rescan the replacement, so it ends
// even when repl contains needle. An empty needle, which would match at every position, gives an
// unchanged copy.
std::string replaceAll(std::string_view text, std::string_view needle, std::string_view repl) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t hit = needle.empty() ? std::string_view::npos : text.find(needle, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos)).append(repl);
        pos = hit + needle.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Looks at the last byte only. Closing quotes and brackets count as an ending, so a text ending in
// ?" gets no extra full stop, while one ending in a non-ASCII character does.
bool endsWithPunct(std::string_view text) {
    if (text.empty()) return false;
    return std::string_view("!\"'),.:;?]}").find(text.back()) != std::string_view::npos;
}

std::string preprocessText(std::string_view text, std::string_view lang) {
    std::string s(text);
    for (const auto& r : kReplacements) s = replaceAll(s, r.needle, r.repl);

    std::string collapsed;
    collapsed.reserve(s.size());
    bool in_white = false;
    for (char c : s) {
        if (isWhite(c)) {
            in_white = true;
            continue;
        }
        // A run of white space is written as one space, and only once a further character follows
        // it, which drops leading and trailing white space.
        if (in_white && !collapsed.empty()) collapsed.push_back(' ');
        in_white = false;
        collapsed.push_back(c);
    }
    // Blank input becomes a lone full stop, so "  " with "en" gives "<en>.</en>" and the models
    // still receive something to speak.
    if (collapsed.empty()) collapsed = ".";
    const std::string_view suffix = endsWithPunct(collapsed) ? "" : ".";
    if (lang.empty()) lang = "na";
    return strutil::cat("<", lang, ">", collapsed, suffix, "</", lang, ">");
}

// Gives one id per code point, not per byte: C3 A9 yields (0x03 << 6) | 0x29 = 233, and
// indexer[233] is the token. Malformed input fails the whole call rather than being replaced.
Result<std::vector<int64_t>> Engine::textToIds(std::string_view p) const {
    std::vector<int64_t> ids;
    ids.reserve(p.size());
    size_t i = 0;
    while (i < p.size()) {
        auto b = static_cast<unsigned char>(p[i]);
        uint32_t cp;
        size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            len = 4;
        } else {
            return fail(Error::BadConfig);
        }
        // Must come before the continuation bytes are read, since a text cut inside a character
        // would otherwise be read past its end.
        if (i + len > p.size()) return fail(Error::BadConfig);
        for (size_t k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(p[i + k]);
            if ((cb & 0xC0) != 0x80) return fail(Error::BadConfig);
            cp = (cp << 6) | (cb & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return fail(Error::BadConfig);
        // A code point beyond the table, or one the table marks with a negative number, becomes
        // token 0 instead of an error, so unknown characters do not stop a synthesis.
        int64_t tok = cp < indexer.size() ? indexer[cp] : 0;
        ids.push_back(tok < 0 ? 0 : tok);
        i += len;
    }
    return ids;
}

// ---- noise ----

uint64_t ttsSeed() {
    if (const char* env = std::getenv("VELMORANYORN_TTS_SEED")) {
        std::string_view t = strutil::trim(env);
        uint64_t v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // The whole trimmed value must be a number: "12a", "-5" or one too large for 64 bits falls
        // through to the clock. A fixed seed makes the starting noise repeatable for the same
        // latent size.
        if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
    }
    int64_t ns = fsutil::wallNs();
    return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

namespace {

// Advances the caller's state and returns a scrambled copy of it. Successive calls give different
// words because the state changes each time and the scrambling is one-to-one.
uint64_t splitMix(uint64_t& s) {
    s += 0x9e3779b97f4a7c15ULL;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie between 1 and 63; 0 would shift by 64, which is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Layer tables of the normal ziggurat: X[0..256], F[i] = exp(-X[i]^2 / 2).
struct Ziggurat {
    static constexpr double r = 3.6541528853610088;
    static constexpr double v = 0.00492867323399;
    double x[257];
    double f[257];
    Ziggurat() {
        auto pdf = [](double t) { return std::exp(-t * t / 2.0); };
        // The bottom layer also covers the tail beyond r, so it gets a wider width than r, chosen
        // so that width times pdf(r) equals the common layer area v.
        x[0] = v / pdf(r);
        x[1] = r;
        for (int i = 1; i < 256; ++i) x[i + 1] = std::sqrt(-2.0 * std::log(v / x[i] + pdf(x[i])));
        // Overwrites the value from the last loop pass, where rounding can push the logarithm's
        // argument past 1 and leave a NaN. It must precede the loop that fills f, so that f[256]
        // is exactly 1.
        x[256] = 0.0;
        for (int i = 0; i < 257; ++i) f[i] = pdf(x[i]);
    }
};

const Ziggurat& ziggurat() {
    // Built on first use and shared afterwards; the language makes this initialisation
    // thread-safe, and the tables are only read.
    static const Ziggurat z;
    return z;
}

}  // namespace

// seed is a local copy that splitMix moves on for each word. The four words differ, so the state
// cannot be all zero, from which the generator would never leave, even for seed 0.
Rng::Rng(uint64_t seed) {
    for (auto& w : s) w = splitMix(seed);
}

uint64_t Rng::next() {
    const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Builds the double from its bits: the count of leading zeros picks the power of two and the low
// 52 bits fill the fraction. No leading zero gives exponent field 1022, hence [0.5, 1); one gives
// [0.25, 0.5), and so on, so small results keep full precision.
double Rng::uniform() {
    const uint64_t w = next();
    uint64_t lz = static_cast<uint64_t>(std::countl_zero(w));
    if (lz >= 12) {
        // Too few bits left for the exponent: count the leading zeros of further draws.
        lz = 12;
        while (true) {
            const uint64_t more = static_cast<uint64_t>(std::countl_zero(next()));
            lz += more;
            if (lz >= 1022) {
                lz = 1022;
                break;
            }
            // Only an all-zero draw continues the run of zeros. After 12 zeros, a further draw
            // with 3 makes 15, exponent field 1007, and a result in [2^-16, 2^-15).
            if (more != 64) break;
        }
    }
    const uint64_t bits = ((1022 - lz) << 52) | (w & 0xFFFFFFFFFFFFFULL);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Each attempt takes one 64-bit draw: the low 8 bits choose the layer and the top 52 the signed
// position in it, so the two do not share bits. A rejected attempt starts again with a new draw.
double Rng::normal() {
    const Ziggurat& z = ziggurat();
    while (true) {
        const uint64_t b = next();
        const unsigned i = static_cast<unsigned>(b & 0xff);
        // The top 52 bits as a double in [-1, 1).
        const double u = 2.0 * static_cast<double>(b >> 12) / 4503599627370496.0 - 1.0;
        const double x = u * z.x[i];
        // The part of a layer narrower than the next one lies wholly under the curve, so it is
        // accepted without an exponential. This is the usual way out.
        if (std::fabs(x) < z.x[i + 1]) return x;
        // In the bottom layer a miss means the sample belongs to the tail beyond r. The starting
        // values make the loop run at least once; xt is then a negative logarithm, so r - xt lies
        // outside r, and u supplies the sign.
        if (i == 0) {
            double xt = 1.0, y = 0.0;
            while (-2.0 * y < xt * xt) {
                xt = std::log(uniform()) / Ziggurat::r;
                y = std::log(uniform());
            }
            return u < 0 ? xt - Ziggurat::r : Ziggurat::r - xt;
        }
        // At the layer's edge a random height between its two f values decides: below the curve x
        // is kept, otherwise the loop draws again.
        if (z.f[i + 1] + (z.f[i] - z.f[i + 1]) * uniform() < std::exp(-x * x / 2.0)) return x;
    }
}

// ---- runtime helpers ----

namespace {

// An OrtValue released with its engine's API.
struct Value {
    const OrtApi* api = nullptr;
    OrtValue* v = nullptr;
    Value() = default;
    explicit Value(const OrtApi* a) : api(a) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { reset(); }
    // Clears the pointer after the release, so the destructor can follow an explicit reset.
    void reset() {
        if (v) api->ReleaseValue(v);
        v = nullptr;
    }
};

struct MemInfo {
    const OrtApi* api;
    OrtMemoryInfo* mi = nullptr;
    ~MemInfo() {
        if (mi) api->ReleaseMemoryInfo(mi);
    }
};

// The tensor wraps the caller's memory and does not copy it. The buffer must outlive the tensor
// and must not be resized, but values written to it later are what the next run reads. count is in
// elements, while the runtime wants bytes.
template <typename T, ONNXTensorElementDataType Type>
Result<void> createTensor(const OrtApi* api, const OrtMemoryInfo* mi, T* data, size_t count,
                          const int64_t* shape, size_t ndims, Value& out) {
    return check(api, api->CreateTensorWithDataAsOrtValue(mi, data, count * sizeof(T), shape, ndims, Type, &out.v));
}

Result<void> createF32(const OrtApi* api, const OrtMemoryInfo* mi, float* data, size_t count,
                       const int64_t* shape, size_t ndims, Value& out) {
    return createTensor<float, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT>(api, mi, data, count, shape, ndims, out);
}

Result<void> createI64(const OrtApi* api, const OrtMemoryInfo* mi, int64_t* data, size_t count,
                       const int64_t* shape, size_t ndims, Value& out) {
    return createTensor<int64_t, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64>(api, mi, data, count, shape, ndims, out);
}

// names and inputs pair up by position and must have the same length, since only the length of
// inputs is passed on. out must be empty: with a null pointer the runtime allocates the output,
// while an existing tensor would be taken as the buffer to fill.
Result<void> runOne(const OrtApi* api, OrtSession* s, std::initializer_list<const char*> names,
                    std::initializer_list<const Value*> inputs, const char* output, Value& out) {
    std::vector<const OrtValue*> in;
    for (const Value* v : inputs) in.push_back(v->v);
    return check(api, api->Run(s, nullptr, names.begin(), in.data(), in.size(), &output, 1, &out.v));
}

// The pointer is borrowed from v and is valid only while v holds its tensor. The element type is
// not checked here.
Result<float*> tensorF32(const OrtApi* api, const Value& v) {
    void* p = nullptr;
    if (auto r = check(api, api->GetTensorMutableData(v.v, &p)); !r) return fail(r.error());
    return static_cast<float*>(p);
}

Result<size_t> tensorCount(const OrtApi* api, const Value& v) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto r = check(api, api->GetTensorTypeAndShape(v.v, &info)); !r) return fail(r.error());
    size_t n = 0;
    auto r = check(api, api->GetTensorShapeElementCount(info, &n));
    // Released before the status is looked at, so the failing path frees it too.
    api->ReleaseTensorTypeAndShapeInfo(info);
    if (!r) return fail(r.error());
    return n;
}

}  // namespace

// Rounds the length up to whole chunks. With the default Cfgs a chunk is 512 * 6 = 3072 samples,
// so 2.0 s gives 88200 samples and floor(91271 / 3072) = 29 frames.
LatentSize latentSize(float dur, const Cfgs& cfgs) {
    LatentSize ls;
    const uint32_t chunk = cfgs.base_chunk_size * cfgs.chunk_compress_factor;
    ls.wav_len_max = static_cast<double>(dur) * cfgs.sample_rate;
    const double t = std::floor((ls.wav_len_max + chunk - 1) / chunk);
    // A length that no buffer could hold (or no number at all) is reported as not fitting.
    if (!(t >= 0.0) || t > 9.0e15) return ls;
    ls.fits = true;
    ls.frames = static_cast<size_t>(t);
    const double q = std::floor(ls.wav_len_max);
    // Capped at frames, because generate uses valid as the bound when it fills a mask of that many
    // entries.
    ls.valid = std::min(ls.frames, static_cast<size_t>(std::floor((q + chunk - 1) / chunk)));
    return ls;
}

// Runs the duration predictor and text encoder on the tokens, sizes a noise latent from the
// duration, refines it step by step and decodes it. The input tensors only wrap local vectors,
// which are declared before them and so are destroyed after them; keep that order. The engine
// itself is not changed.
Result<Engine::Audio> Engine::generate(std::string_view text, std::string_view lang, std::string_view voice,
                                       uint32_t steps) const {
    try {
        const std::string prepared = preprocessText(text, lang);
        auto ids_r = textToIds(prepared);
        if (!ids_r) return fail(ids_r.error());
        std::vector<int64_t>& ids = *ids_r;
        const size_t L = ids.size();

        MemInfo mem{api};
        if (auto r = check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem.mi)); !r)
            return fail(r.error());

        // All ones, as a single text is passed and needs no padding.
        std::vector<float> text_mask(L, 1.0f);
        const int64_t ids_shape[] = {1, static_cast<int64_t>(L)};
        const int64_t mask_shape[] = {1, 1, static_cast<int64_t>(L)};
        Value ids_t(api), mask_t(api);
        if (auto r = createI64(api, mem.mi, ids.data(), L, ids_shape, 2, ids_t); !r) return fail(r.error());
        if (auto r = createF32(api, mem.mi, text_mask.data(), L, mask_shape, 3, mask_t); !r) return fail(r.error());

        // Two tensors of the same voice: style_ttl goes to the text encoder and the vector
        // estimator, style_dp to the duration predictor. Both are loaded before a model runs, so
        // an unusable voice fails early.
        auto ttl = loadStyle(voice, "style_ttl");
        if (!ttl) return fail(ttl.error());
        auto sdp = loadStyle(voice, "style_dp");
        if (!sdp) return fail(sdp.error());
        Value ttl_t(api), dp_t(api);
        if (auto r = createF32(api, mem.mi, ttl->data.data(), ttl->data.size(), ttl->dims.data(), ttl->ndims, ttl_t); !r)
            return fail(r.error());
        if (auto r = createF32(api, mem.mi, sdp->data.data(), sdp->data.size(), sdp->dims.data(), sdp->ndims, dp_t); !r)
            return fail(r.error());

        float dur;
        {
            Value out(api);
            if (auto r = runOne(api, dp, {"text_ids", "style_dp", "text_mask"}, {&ids_t, &dp_t, &mask_t}, "duration", out); !r)
                return fail(r.error());
            auto n = tensorCount(api, out);
            if (!n) return fail(n.error());
            if (*n < 1) {
                logging::error("supertonic: duration predictor gave no value");
                return fail(Error::OrtFailure);
            }
            auto d = tensorF32(api, out);
            if (!d) return fail(d.error());
            // Copied out here because the output tensor is released at the end of this block.
            dur = (*d)[0];
        }
        // Written this way to refuse NaN as well as zero and negative durations; an infinite one
        // is caught by latentSize.
        if (!(dur > 0.0f)) return fail(Error::OrtFailure);

        Value emb(api);
        if (auto r = runOne(api, te, {"text_ids", "style_ttl", "text_mask"}, {&ids_t, &ttl_t, &mask_t}, "text_emb", emb); !r)
            return fail(r.error());

        const LatentSize ls = latentSize(dur, cfgs);
        if (!ls.fits) return fail(Error::OutOfMemory);
        const size_t T = ls.frames;
        const size_t C = static_cast<size_t>(cfgs.latent_dim * cfgs.chunk_compress_factor);
        // Keeps C * T and its size in bytes from wrapping to a small number. With the default Cfgs
        // C is 24 * 6 = 144, so 29 frames need 4176 values.
        if (C != 0 && T > std::numeric_limits<size_t>::max() / sizeof(float) / C) return fail(Error::OutOfMemory);

        std::vector<float> latent_mask(T, 0.0f);
        for (size_t t = 0; t < ls.valid; ++t) latent_mask[t] = 1.0f;
        std::vector<float> latent(C * T);
        {
            // A new generator for each synthesis, so no random state carries over between calls.
            Rng rng(ttsSeed());
            for (size_t c = 0; c < C; ++c)
                for (size_t t = 0; t < T; ++t)
                    latent[c * T + t] = static_cast<float>(rng.normal()) * latent_mask[t];
        }

        const int64_t latent_shape[] = {1, static_cast<int64_t>(C), static_cast<int64_t>(T)};
        const int64_t lmask_shape[] = {1, 1, static_cast<int64_t>(T)};
        const int64_t one_shape[] = {1};
        // Wrapped by a tensor like current_step below, so both variables must stay in scope until
        // the last estimator run.
        float total_step = static_cast<float>(steps);
        float current_step = 0.0f;
        Value latent_t(api), lmask_t(api), total_t(api), current_t(api);
        if (auto r = createF32(api, mem.mi, latent.data(), latent.size(), latent_shape, 3, latent_t); !r)
            return fail(r.error());
        if (auto r = createF32(api, mem.mi, latent_mask.data(), T, lmask_shape, 3, lmask_t); !r) return fail(r.error());
        if (auto r = createF32(api, mem.mi, &total_step, 1, one_shape, 1, total_t); !r) return fail(r.error());
        if (auto r = createF32(api, mem.mi, &current_step, 1, one_shape, 1, current_t); !r) return fail(r.error());

        // With steps = 5 the model sees current_step 0 to 4 and total_step 5. With 0 the loop is
        // skipped and the vocoder gets the plain noise.
        for (uint32_t step = 0; step < steps; ++step) {
            // Changes the value inside current_t, which wraps this variable, so no new tensor is
            // needed for each step.
            current_step = static_cast<float>(step);
            Value out(api);
            if (auto r = runOne(api, ve,
                                {"noisy_latent", "text_emb", "style_ttl", "text_mask", "latent_mask", "total_step",
                                 "current_step"},
                                {&latent_t, &emb, &ttl_t, &mask_t, &lmask_t, &total_t, &current_t}, "denoised_latent", out);
                !r)
                return fail(r.error());
            auto n = tensorCount(api, out);
            if (!n) return fail(n.error());
            // Guards the copy below, which reads latent.size() values from the output; a larger
            // output is accepted and its surplus ignored.
            if (*n < latent.size()) {
                logging::error("supertonic: vector estimator gave ", *n, " values, expected ", latent.size());
                return fail(Error::OrtFailure);
            }
            auto d = tensorF32(api, out);
            if (!d) return fail(d.error());
            // Written back in place because latent_t wraps this buffer: the next step, and the
            // vocoder after the last one, read the refined values through the same tensor.
            std::memcpy(latent.data(), *d, latent.size() * sizeof(float));
        }

        Value wav(api);
        if (auto r = runOne(api, voc, {"latent"}, {&latent_t}, "wav_tts", wav); !r) return fail(r.error());
        auto n = tensorCount(api, wav);
        if (!n) return fail(n.error());
        auto data = tensorF32(api, wav);
        if (!data) return fail(data.error());
        const double want = std::floor(ls.wav_len_max);
        // Cuts the padding that comes from rounding up to whole frames: if 29 frames decode to
        // 89088 samples, a 2.0 s prediction keeps 88200. Comparing as doubles first means only a
        // length below the real count is converted, so the copy stays within the output.
        const size_t keep = want < static_cast<double>(*n) ? static_cast<size_t>(want) : *n;
        Audio audio;
        audio.samples.assign(*data, *data + keep);
        audio.sample_rate = cfgs.sample_rate;
        return audio;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    } catch (const std::length_error&) {
        // A vector throws this instead of bad_alloc when the requested size exceeds its maximum,
        // which a very long predicted duration can reach even after the overflow check.
        return fail(Error::OutOfMemory);
    }
}

}  // namespace supertonic
