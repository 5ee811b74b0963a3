// Local recognizer: runtime set-up, the model contract, vocabulary loading and greedy CTC decoding.
#include "inference.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <new>
#include <utility>

#include "mel_features.hpp"
#include "platform/log.hpp"

namespace inference {

namespace {

// Reading stops at this many bytes even in the middle of a line, which bounds the memory a wrongly
// chosen file can take.
constexpr size_t kVocabCap = 1u << 20;  // only the first MiB of vocab.txt is read
constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581, a word boundary

// Strips the space character only, so tabs and line feeds stay. The result is a view into the
// caller's text and must not outlive it.
std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

void appendToken(std::string& out, std::string_view tok) {
    size_t i = 0;
    while (i < tok.size()) {
        if (tok.size() - i >= kMarker.size() && tok.compare(i, kMarker.size(), kMarker) == 0) {
            out.push_back(' ');
            i += kMarker.size();
        } else {
            out.push_back(tok[i++]);
        }
    }
}

// Index of the best score in one frame; `none` when the frame holds no number at all.
size_t argmax(const float* row, size_t n, size_t none) {
    // The search must start from a number: a comparison with NaN is false, so a NaN taken as the
    // first best could never be beaten.
    size_t v = 0;
    while (v < n && std::isnan(row[v])) ++v;
    if (v == n) return none;
    size_t best = v;
    float best_val = row[v];
    for (++v; v < n; ++v) {
        // The strict comparison keeps the lowest index on a tie and also passes over any NaN
        // further along the row.
        if (row[v] > best_val) {
            best_val = row[v];
            best = v;
        }
    }
    return best;
}

// Returns at most kVocabCap bytes from the start of the file. Only a failed open becomes
// VocabNotFound; later failures keep their system error, and each exit after the open closes the
// descriptor.
Result<std::string> readVocabFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logging::warn("could not open vocab at ", path, ": ", errors::fromErrno(errno));
        return fail(Error::VocabNotFound);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The error is taken before close, which may overwrite errno.
        Error e = errors::fromErrno(errno);
        ::close(fd);
        return fail(e);
    }
    size_t want = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    if (want > kVocabCap) want = kVocabCap;
    std::string buf;
    // Caught here rather than left to loadVocab's handler, because the descriptor is still open
    // and has to be closed first.
    try {
        buf.resize(want);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return fail(Error::OutOfMemory);
    }
    size_t got = 0;
    // A single read may return fewer bytes than asked for, so the loop goes on until the wanted
    // size is reached. An interrupted read is repeated, and a return of 0 means the file ended
    // earlier than fstat reported.
    while (got < want) {
        ssize_t n = ::read(fd, buf.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = errors::fromErrno(errno);
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes that the first resize put beyond what was really read, so that they
    // can't turn up inside a token.
    buf.resize(got);
    return buf;
}

}  // namespace

// Works on the text alone, without touching the file system. "models/m.onnx" gives
// "models/vocab.txt", "m.onnx" gives "./vocab.txt" and "/m.onnx" gives "/vocab.txt"; an empty path
// is treated like a bare file name.
std::string vocabPath(std::string_view model_path) {
    std::string_view p = model_path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string dir;
    if (slash == std::string_view::npos) {
        dir = ".";
    } else {
        std::string_view d = p.substr(0, slash);
        while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
        dir = d.empty() ? "/" : std::string(d);
    }
    // The root directory already ends in a slash and gets no second one. dir is never empty here,
    // so back() is valid.
    if (dir.back() != '/') dir.push_back('/');
    return dir + "vocab.txt";
}

// A token's index is its position among the non-empty lines, and that index is what the decoder
// matches with the model's score columns. A number written after the token in the file is dropped
// without being compared with that position.
Result<std::vector<std::string>> loadVocab(std::string_view model_path) {
    try {
        const std::string path = vocabPath(model_path);
        auto bytes = readVocabFile(path);
        if (!bytes) return fail(bytes.error());
        std::vector<std::string> tokens;
        tokens.reserve(2048);
        std::string_view rest = *bytes;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.empty()) continue;
            size_t sp = line.rfind(' ');
            // "the 12" is stored as "the". A line whose only space is its first byte, such as "
            // 7", is kept whole, since cutting there would leave an empty token.
            tokens.emplace_back(sp == std::string_view::npos || sp == 0 ? line : line.substr(0, sp));
        }
        logging::info("loaded ", tokens.size(), " vocab tokens from ", path);
        return tokens;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> decodeWithBlank(std::span<const float> logprobs, size_t n_frames, size_t vocab_size,
                                    std::span<const std::string> vocab, size_t blank_id) {
    // Dividing the length instead of multiplying frames by vocabulary size avoids an overflow. A
    // matrix too small for the claimed frames gives empty text, not an error, and nothing of it is
    // read.
    if (vocab_size == 0 || logprobs.size() / vocab_size < n_frames) return std::string();
    try {
        std::string out;
        // Starting from the blank means the first frame's token counts as new, whatever it is.
        size_t prev = blank_id;
        for (size_t t = 0; t < n_frames; ++t) {
            size_t best = argmax(logprobs.data() + t * vocab_size, vocab_size, blank_id);
            if (best != prev && best != blank_id && best < vocab.size()) appendToken(out, vocab[best]);
            // Updated for blanks too, which is what allows a doubled token: with blank 9, best
            // indices 4 4 9 4 append token 4 twice, while 4 4 4 append it once.
            prev = best;
        }
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// Decodes the same scores again under another blank only if the text so far is empty or all
// spaces. With five tokens the blanks tried are 4, 0 and 1; with fewer than two there is no
// alternative, and an empty list drops every index.
Result<std::string> ctcDecode(std::span<const float> logprobs, size_t n_frames, size_t vocab_size,
                              std::span<const std::string> vocab) {
    const size_t count = vocab.size();
    auto best = decodeWithBlank(logprobs, n_frames, vocab_size, vocab, count > 0 ? count - 1 : 0);
    if (!best || !trimSpaces(*best).empty() || count < 2) return best;
    for (size_t blank : {size_t{0}, size_t{1}}) {
        // With two tokens, index 1 is the last one and was already tried as the blank above.
        if (blank == 1 && count <= 2) break;
        auto alt = decodeWithBlank(logprobs, n_frames, vocab_size, vocab, blank);
        if (!alt) return alt;
        if (!trimSpaces(*alt).empty()) {
            logging::info("ctc decode fallback selected alternate blank id");
            return alt;
        }
    }
    // No blank gave visible text, so the first result is returned, possibly holding only spaces;
    // transcribe then trims it and reports DegenerateTranscript.
    return best;
}

bool isDegenerateTranscript(std::string_view t) {
    if (t.empty()) return true;
    // Both markers are five bytes long, so only a text of that length needs the lower-case copy.
    if (t.size() == 5) {
        std::string lower(t);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "<unk>" || lower == "<blk>") return true;
    }
    for (unsigned char c : t) {
        // One ASCII letter or digit, or any byte from 0x80 up, makes the text count as speech: "5"
        // passes, "..." does not. Non-ASCII bytes are accepted without being decoded, so
        // punctuation outside ASCII passes as well.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return false;
    }
    return true;
}

// Each handle has one owner. The source's pointers are set to null, so its destructor releases
// nothing that now belongs to this engine.
InferenceEngine::InferenceEngine(InferenceEngine&& o) noexcept
    : api(std::exchange(o.api, nullptr)),
      env(std::exchange(o.env, nullptr)),
      session(std::exchange(o.session, nullptr)),
      session_opts(std::exchange(o.session_opts, nullptr)),
      vocab(std::move(o.vocab)),
      vocab_count(std::exchange(o.vocab_count, 0)) {}

InferenceEngine& InferenceEngine::operator=(InferenceEngine&& o) noexcept {
    if (this != &o) {
        // The handles held so far are released first, as overwriting them would leak them. The
        // self-assignment test above keeps this from destroying the very engine being moved.
        deinit();
        api = std::exchange(o.api, nullptr);
        env = std::exchange(o.env, nullptr);
        session = std::exchange(o.session, nullptr);
        session_opts = std::exchange(o.session_opts, nullptr);
        vocab = std::move(o.vocab);
        vocab_count = std::exchange(o.vocab_count, 0);
    }
    return *this;
}

InferenceEngine::~InferenceEngine() { deinit(); }

// May be called repeatedly, since the handles are null afterwards. The api pointer stays, but
// transcribe answers NoSession once the session is gone.
void InferenceEngine::deinit() {
    vocab.clear();
    vocab.shrink_to_fit();
    vocab_count = 0;
    // The release functions are reached through api, so a default-constructed or moved-from engine
    // skips them. The session goes before the environment it was created in.
    if (api) {
        if (session) api->ReleaseSession(session);
        if (session_opts) api->ReleaseSessionOptions(session_opts);
        if (env) api->ReleaseEnv(env);
    }
    session = nullptr;
    session_opts = nullptr;
    env = nullptr;
}

// Each handle is stored in the engine as soon as it exists, so the destructor covers a failure at
// any later step. The vocabulary comes last, so a model that cannot be opened is reported before a
// missing vocab.txt.
Result<InferenceEngine> InferenceEngine::initOpts(std::string_view model_path, bool use_cuda) {
    auto api = ort::api();
    if (!api) return fail(api.error());
    InferenceEngine e;  // releases whatever exists on every early return
    e.api = *api;
    auto env = ort::createEnv(e.api, ORT_LOGGING_LEVEL_WARNING, "murrelant");
    if (!env) return fail(env.error());
    e.env = *env;
    auto opts = ort::createSessionOptions(e.api, 4, ORT_ENABLE_ALL);
    if (!opts) return fail(opts.error());
    e.session_opts = *opts;
    // Has to come before createSession, which reads the options when it builds the session.
    if (use_cuda) ort::enableCuda(e.api, e.session_opts);
    auto session = ort::createSession(e.api, e.env, model_path, e.session_opts);
    if (!session) return fail(session.error());
    e.session = *session;
    auto vocab = loadVocab(model_path);
    if (!vocab) return fail(vocab.error());
    e.vocab = std::move(*vocab);
    e.vocab_count = e.vocab.size();
    logging::info("inference engine initialized (model + native mel preprocessor)");
    return e;
}

Result<InferenceEngine> InferenceEngine::init(std::string_view model_path) { return initOpts(model_path, true); }

namespace {

// The runtime objects of one recognition, released in the order the contract's users rely on:
// the output's shape information, the output, the length tensor, the features tensor (before the
// features buffer it borrows, which the caller owns), the memory information.
struct RunObjects {
    const OrtApi* api;
    OrtMemoryInfo* mem = nullptr;
    OrtValue* features = nullptr;
    OrtValue* length = nullptr;
    OrtValue* output = nullptr;
    OrtTensorTypeAndShapeInfo* shape = nullptr;
    // The null tests let transcribe leave after any step, with only the objects made so far being
    // released.
    ~RunObjects() {
        if (shape) api->ReleaseTensorTypeAndShapeInfo(shape);
        if (output) api->ReleaseValue(output);
        if (length) api->ReleaseValue(length);
        if (features) api->ReleaseValue(features);
    }
};

}  // namespace

// Computes mel features, runs the model on them and decodes the scores of the first batch entry.
// Locals are destroyed in reverse order of declaration, so the tensors go before the buffers they
// point into, and the memory information goes last.
Result<InferenceEngine::TranscriptionResult> InferenceEngine::transcribe(std::span<const float> samples) {
    if (!session || !api) return fail(Error::NoSession);
    try {
        OrtMemoryInfo* mem = nullptr;
        if (auto r = ort::check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)); !r)
            return fail(r.error());
        struct MemGuard {
            const OrtApi* api;
            OrtMemoryInfo* mem;
            ~MemGuard() { api->ReleaseMemoryInfo(mem); }
        } mem_guard{api, mem};

        auto mel = mel_features::compute(samples);  // declared before `run` so it outlives the tensor
        if (!mel) return fail(mel.error());
        // The length tensor refers to this variable instead of copying it, so it too must be
        // declared before run and stay unchanged until the model has finished.
        int64_t valid = static_cast<int64_t>(mel->valid_frames);
        RunObjects run{api};
        const int64_t feat_shape[3] = {1, static_cast<int64_t>(mel_features::N_MELS), static_cast<int64_t>(mel->n_frames)};
        if (auto r = ort::check(api, api->CreateTensorWithDataAsOrtValue(
                                         mem, mel->features.data(), mel->features.size() * sizeof(float), feat_shape, 3,
                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &run.features));
            !r)
            return fail(r.error());
        const int64_t len_shape[1] = {1};
        if (auto r = ort::check(api, api->CreateTensorWithDataAsOrtValue(mem, &valid, sizeof valid, len_shape, 1,
                                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &run.length));
            !r)
            return fail(r.error());
        logging::info("preprocessor: [1,", mel_features::N_MELS, ",", mel->n_frames, "] native mel features, ",
                      mel->valid_frames, " valid frames from ", samples.size(), " samples");

        const char* in_names[2] = {"audio_signal", "length"};
        // The order must match in_names, because the runtime pairs names and values by position.
        const OrtValue* inputs[2] = {run.features, run.length};
        const char* out_names[1] = {"logprobs"};
        if (auto r = ort::check(api, api->Run(session, nullptr, in_names, inputs, 2, out_names, 1, &run.output)); !r)
            return fail(r.error());

        int is_tensor = 0;
        if (auto r = ort::check(api, api->IsTensor(run.output, &is_tensor)); !r) return fail(r.error());
        if (!is_tensor) {
            logging::error("model output \"logprobs\" is not a tensor");
            return fail(Error::BadModelOutput);
        }
        if (auto r = ort::check(api, api->GetTensorTypeAndShape(run.output, &run.shape)); !r) return fail(r.error());
        ONNXTensorElementDataType type{};
        size_t rank = 0;
        if (auto r = ort::check(api, api->GetTensorElementType(run.shape, &type)); !r) return fail(r.error());
        if (auto r = ort::check(api, api->GetDimensionsCount(run.shape, &rank)); !r) return fail(r.error());
        int64_t dims[3] = {0, 0, 0};
        // dims has room for three values, so the dimensions are fetched only for that rank;
        // otherwise the zeros remain and the check below refuses the output.
        if (rank == 3) {
            if (auto r = ort::check(api, api->GetDimensions(run.shape, dims, 3)); !r) return fail(r.error());
        }
        // Zero frames are allowed and end as an empty, hence degenerate, transcript. A vocabulary
        // dimension below 1 is refused here, before it is used as a row length.
        if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || rank != 3 || dims[0] < 1 || dims[1] < 0 || dims[2] < 1) {
            std::string got = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? "float" : "non-float";
            got += strutil::cat(" tensor of ", rank, " dimensions");
            if (rank == 3) got += strutil::cat(" [", dims[0], ",", dims[1], ",", dims[2], "]");
            logging::error("model output \"logprobs\" must be a float tensor [1, frames, vocab] with at least one token, got a ",
                           got);
            return fail(Error::BadModelOutput);
        }
        const size_t frames = static_cast<size_t>(dims[1]), vsize = static_cast<size_t>(dims[2]);
        logging::info("model output: ", frames, " frames x ", vsize, " vocab");
        // Points into memory owned by run.output. The decoded text is a separate string, so
        // nothing refers to the scores once run is destroyed.
        float* data = nullptr;
        if (auto r = ort::check(api, api->GetTensorMutableData(run.output, reinterpret_cast<void**>(&data))); !r)
            return fail(r.error());
        auto text = ctcDecode(std::span<const float>(data, frames * vsize), frames, vsize, vocab);
        if (!text) return fail(text.error());
        std::string_view t = trimSpaces(*text);
        if (isDegenerateTranscript(t)) return fail(Error::DegenerateTranscript);
        TranscriptionResult result;
        // t is a view into text, so its size is compared before the move. Equal sizes mean nothing
        // was trimmed and the string can be moved whole; otherwise the trimmed part is copied.
        result.text = t.size() == text->size() ? std::move(*text) : std::string(t);
        return result;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace inference
