// A capture of the audio history: its WAV decoded through ffmpeg into samples, and its transcript,
// both from the input bytes. Any bytes give samples or a clean error.
#include "audio_history.hpp"
#include "config.hpp"
#include "fuzz_target.hpp"

void fuzzOne(std::string_view data) {
    config::Config cfg;
    cfg.audio_history_dir = fuzz::workDir() + "/history";
    const std::string base = *cfg.audio_history_dir + "/20260101_120000_000";
    fuzz::put(base + ".wav", data);
    fuzz::put(base + ".txt", data);
    auto pcm = audio_history::readAudioPcm(cfg, "20260101_120000_000");
    if (pcm && pcm->size() % 4 != 0) fuzz::broken("decoded audio is not whole float samples");
    (void)audio_history::listEntries(cfg, 50);
}
