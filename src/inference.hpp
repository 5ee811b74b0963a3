// The local speech recognizer: a CTC model in ONNX form run through ONNX Runtime, its vocabulary
// ("vocab.txt" beside the model) and the greedy decoding of its scores into text.
//
// Model contract: inputs "audio_signal" (float [1, 80, T], normalised log-mel features of
// mel_features) and "length" (int64 [1], valid frames); output "logprobs" (float [1, F, V]).
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/ort.hpp"

namespace inference {

// One engine per thread at a time; holds nothing between recognitions but the model and vocabulary.
struct InferenceEngine {
    struct TranscriptionResult {
        std::string text;  // never empty, no leading or trailing spaces
        void deinit() { text.clear(); }
    };

    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    OrtSession* session = nullptr;
    OrtSessionOptions* session_opts = nullptr;
    std::vector<std::string> vocab;
    size_t vocab_count = 0;

    InferenceEngine() = default;
    InferenceEngine(const InferenceEngine&) = delete;
    InferenceEngine& operator=(const InferenceEngine&) = delete;
    InferenceEngine(InferenceEngine&& o) noexcept;
    InferenceEngine& operator=(InferenceEngine&& o) noexcept;
    ~InferenceEngine();  // deinit

    // Loads the model and its vocabulary. VocabNotFound, OrtFailure, OutOfMemory, or the system
    // error of reading the vocabulary. A failure leaves nothing behind.
    static Result<InferenceEngine> initOpts(std::string_view model_path, bool use_cuda);
    // initOpts with the CUDA provider tried first.
    static Result<InferenceEngine> init(std::string_view model_path);
    // Recognizes 16 kHz mono samples (taken as 16 kHz whatever their real rate). NoSession,
    // AudioTooShort, BadModelOutput, DegenerateTranscript, OrtFailure, OutOfMemory. The model may
    // score more or fewer tokens than vocab.txt lists (see ctcDecode).
    Result<TranscriptionResult> transcribe(std::span<const float> samples);
    // Frees the vocabulary, then releases the session, the options and the environment.
    void deinit();
};

// "<dirname of model_path>/vocab.txt" (POSIX dirname).
std::string vocabPath(std::string_view model_path);
// Reads the first 1 MiB of vocab.txt: one token per non-empty line, the part before the line's
// last space (when that space is not the first byte). VocabNotFound when it cannot be opened.
Result<std::vector<std::string>> loadVocab(std::string_view model_path);

// Greedy CTC over a frames x vocab_size score matrix (row-major by frame) with the given blank:
// best token per frame (ties: lowest index; NaN never wins; a frame without a number counts as
// blank), runs collapsed, blanks and indices past the vocabulary dropped, U+2581 -> space.
Result<std::string> decodeWithBlank(std::span<const float> logprobs, size_t n_frames, size_t vocab_size,
                                    std::span<const std::string> vocab, size_t blank_id);
// Blank = the last token of the list (vocab_size may differ from the list's length: a best index
// past the list appends nothing); when that gives no text, blank 0, then blank 1 (only as far as
// the list has more than that many tokens). Untrimmed.
Result<std::string> ctcDecode(std::span<const float> logprobs, size_t n_frames, size_t vocab_size,
                              std::span<const std::string> vocab);
// Empty, "<unk>"/"<blk>" in any case, or nothing but ASCII punctuation, spaces and controls.
bool isDegenerateTranscript(std::string_view text);

}  // namespace inference
