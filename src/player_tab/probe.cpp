// The two helpers started beside the player at a fresh start: the ffprobe duration probe and,
// for videos, the ffmpeg waveform generator (50 unsigned 8-bit samples per second into a
// private temporary file), collected without blocking once they have exited.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <new>

#include "media_tools.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

constexpr size_t kWaveMaxBytes = 2000000;

// The level envelope at 50 samples a second: the mono mix is rectified before it is resampled,
// so that the resampler's low-pass keeps each 20 ms window's mean loudness. Resampled as it is,
// any sound above 25 Hz is filtered out and every track comes out as silence. Mixing down
// first costs a film's six channels one evaluation a sample instead of six (a tenth of the
// decoding time rather than three times it).
constexpr const char* kWaveFilter =
    "aformat=channel_layouts=mono,aeval=abs(val(0)),aresample=50,aformat=sample_fmts=u8:channel_layouts=mono";

void closeProbe(State& s) {
    if (s.probe_proc && s.probe_proc->stdout_fd >= 0) ::close(s.probe_proc->stdout_fd);
    s.probe_proc.reset();
}

void collectProbe(State& s) {
    char buf[64];
    ssize_t n;
    do {
        n = ::read(s.probe_proc->stdout_fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        std::string_view text = strutil::trimRight(std::string_view(buf, static_cast<size_t>(n)));
        while (!text.empty() && (text.back() == '\t')) text = strutil::trimRight(text.substr(0, text.size() - 1));
        double v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) v = 0;
        s.track_duration = v;
        if (v > 0) {
            s.duration_known = true;
            if (auto cur = currentPath(s); cur && !cur->empty()) {
                std::string path(*cur);
                setDurationForPath(s, path, v);
                (void)saveState(s);
            }
            char line[32];
            std::snprintf(line, sizeof line, "%.1f", v);
            logging::info("player: duration=", line, "s");
        }
    }
    closeProbe(s);
}

void removeWaveFile(State& s) {
    if (!s.wave_file.empty()) ::unlink(s.wave_file.c_str());
    s.wave_file.clear();
}

}  // namespace

void killProbe(State& s) {
    if (!s.probe_proc) return;
    ::kill(s.probe_proc->pid, SIGKILL);
    process::wait(s.probe_proc->pid);
    closeProbe(s);
}

void killPid(std::optional<pid_t>& pid) {
    if (!pid) return;
    ::kill(*pid, SIGKILL);
    // Waited for, not merely polled: a child that has not yet died of the signal would stay
    // behind as a zombie once its pid is forgotten. SIGKILL ends it at once.
    process::wait(*pid);
    pid.reset();
}

void killWaveform(State& s) {
    killPid(s.wave_pid);
    removeWaveFile(s);
}

void launchProbe(State& s, std::string_view path) {
    killProbe(s);
    auto program = media_tools::resolveFfprobe();
    if (!program) return;
    auto child = process::spawnReadingStdout({*program, "-v", "quiet", "-show_entries", "format=duration", "-of",
                                              "default=noprint_wrappers=1:nokey=1", "--", std::string(path)});
    if (!child) {
        logging::warn("player: probe spawn failed: ", child.error());
        return;
    }
    s.probe_proc = ProbeProc{child->pid, child->stdout_fd};
    logging::info("player: probe pid=", child->pid);
}

void launchWaveformGen(State& s, std::string_view path) {
    killWaveform(s);
    auto program = media_tools::resolveFfmpeg();
    if (!program) return;
    // A private file per generator run: a fixed name in a shared temporary folder could be
    // planted by another user as a link to one of ours.
    auto out = fsutil::makeTempFile(fsutil::tmpDir(), "velmoranyorn-wave-", ".raw");
    if (!out) {
        logging::warn("player: waveform gen spawn failed: ", out.error());
        return;
    }
    s.wave_file = *out;
    auto pid = process::spawn({*program, "-v", "quiet", "-y", "-i", std::string(path), "-af", kWaveFilter, "-f",
                               "u8", "-ac", "1", s.wave_file});
    if (!pid) {
        logging::warn("player: waveform gen spawn failed: ", pid.error());
        removeWaveFile(s);
        return;
    }
    s.wave_pid = *pid;
    logging::info("player: waveform gen pid=", *pid);
}

void pollProbeAndWave(State& s) {
    if (s.probe_proc && process::tryWait(s.probe_proc->pid)) collectProbe(s);
    if (s.wave_pid && process::tryWait(*s.wave_pid)) {
        s.wave_pid.reset();
        loadWaveformFile(s, s.wave_file);
        removeWaveFile(s);
    }
}

bool computeWaveform(std::string_view bytes, std::array<float, kWaveformBuckets>& out) {
    size_t n = bytes.size();
    if (n < 10) return false;
    constexpr size_t B = kWaveformBuckets;
    std::array<float, B> raw{};
    for (size_t i = 0; i < B; ++i) {
        size_t start = n * i / B;
        size_t end = std::min(n * (i + 1) / B, n);
        if (start >= end) continue;
        int peak = 0;
        for (size_t k = start; k < end; ++k) {
            int d = static_cast<int>(static_cast<unsigned char>(bytes[k])) - 128;
            if (d < 0) d = -d;
            if (d > peak) peak = d;
        }
        raw[i] = static_cast<float>(peak) * 0.0078125f;
    }
    // The 20 largest levels, ascending.
    std::array<float, 20> top{};
    for (float v : raw) {
        if (!(v > top[0])) continue;
        size_t k = 0;
        while (k + 1 < top.size() && top[k + 1] < v) {
            top[k] = top[k + 1];
            ++k;
        }
        top[k] = v;
    }
    float sum = 0.0f;
    int count = 0;
    for (float v : top) {
        if (v > 0.001f) {
            sum += v;
            ++count;
        }
    }
    float reference = count > 0 ? sum / static_cast<float>(count) : top.back();
    reference = std::max(reference, 0.035f);
    std::array<float, B> norm{};
    for (size_t i = 0; i < B; ++i) {
        if (raw[i] <= 0.001f) {
            norm[i] = 0.03f;
        } else {
            float r = std::min(raw[i] / reference, 1.35f);
            norm[i] = std::min(0.1f + 0.9f * std::sqrt(r / 1.35f), 1.0f);
        }
    }
    for (size_t i = 0; i < B; ++i) {
        float left = norm[i == 0 ? 0 : i - 1];
        float right = norm[i + 1 == B ? B - 1 : i + 1];
        out[i] = std::min(0.19f * left + 0.62f * norm[i] + 0.19f * right, 1.0f);
    }
    return true;
}

void loadWaveformFile(State& s, const std::string& path) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 10) {
        ::close(fd);
        return;
    }
    size_t want = std::min(static_cast<size_t>(st.st_size), kWaveMaxBytes);
    std::string buf;
    try {
        buf.resize(want);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return;
    }
    size_t got = 0;
    while (got < want) {
        ssize_t r = ::read(fd, buf.data() + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            return;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got < 10) return;
    if (!computeWaveform(std::string_view(buf.data(), got), s.waveform_data)) return;
    s.waveform_ready = true;
    logging::info("player: waveform loaded (", got, " samples)");
}

}  // namespace player_tab
