// The recognizer's vocabulary file: any bytes give a token list or a clean error, and the greedy
// decoder copes with whatever tokens came out of it.
#include <vector>

#include "fuzz_target.hpp"
#include "inference.hpp"

void fuzzOne(std::string_view data) {
    const std::string dir = fuzz::workDir() + "/model";
    fuzz::put(dir + "/vocab.txt", data);
    auto vocab = inference::loadVocab(dir + "/model.onnx");
    if (!vocab) return;
    // One frame per token (up to 64), each picking its own token, blank id 0.
    size_t n = vocab->size() < 64 ? vocab->size() : 64;
    if (n == 0) return;
    std::vector<float> scores(n * n, -10.0f);
    for (size_t t = 0; t < n; ++t) scores[t * n + t] = 0.0f;
    (void)inference::ctcDecode(scores, n, n, *vocab);
}
