// Speech-synthesis engine set-up: finding the asset directory, reading the model constants, the
// token table and voice styles, and building the four model sessions (GPU first when asked).
#include "supertonic.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/ort.hpp"
#include "platform/strutil.hpp"

// Where an installed copy keeps its assets when neither the settings nor the environment say.
#ifndef VY_SUPERTONIC_ASSETS_DIR
#define VY_SUPERTONIC_ASSETS_DIR "/usr/local/share/velmoranyorn/supertonic/assets"
#endif

namespace supertonic {

namespace {

// Looks only for the presence of the file that loadCfgs reads first. A directory that passes can
// still lack a model or a voice, which shows up later as an error from init or loadStyle.
bool qualifies(const std::string& dir) {
    struct stat st;
    return ::stat((dir + "/onnx/tts.json").c_str(), &st) == 0;
}

// Counts the CPUs this process may run on, not those of the machine, so a process pinned to two
// cores gets two threads. It falls back to 4 when the mask cannot be read and never returns less
// than 1.
int cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 4;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

}  // namespace

// The first candidate that qualifies wins, in the order configured path, environment, folder
// beside the executable, built-in path. One that does not qualify is passed over silently, so a
// mistyped setting may end in another directory being used.
std::optional<std::string> resolveAssets(const std::optional<std::string>& configured) {
    try {
        if (configured && !configured->empty() && qualifies(*configured)) return *configured;
        if (const char* env = std::getenv("SUPERTONIC_ASSETS")) {
            std::string dir(env);
            if (qualifies(dir)) return dir;
        }
        if (auto exe = fsutil::selfExe()) {
            auto slash = exe->rfind('/');
            if (slash != std::string::npos) {
                // For an executable /opt/app/run this tries /opt/app/supertonic/assets.
                std::string dir = exe->substr(0, slash) + "/supertonic/assets";
                if (qualifies(dir)) return dir;
            }
        }
        std::string builtin = VY_SUPERTONIC_ASSETS_DIR;
        if (qualifies(builtin)) return builtin;
    } catch (const std::bad_alloc&) {
        // An allocation failure counts as not found.
    }
    return std::nullopt;
}

bool cudaEnabled() { return strutil::envTruthy("VELMORANYORN_SUPERTONIC_CUDA"); }

// Reads at most `limit` bytes; a longer file gives its first part without an error. Any failure to
// open counts as AssetsNotFound, while failures after that carry the system's own error.
Result<std::string> readFile(const std::string& path, size_t limit) {
    if (path.size() >= 4096) return fail(Error::AssetsNotFound);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::AssetsNotFound);
    // Closes the descriptor on every way out of the function, including the early returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errors::fromErrno(errno));
    size_t size = std::min(static_cast<size_t>(st.st_size < 0 ? 0 : st.st_size), limit);
    std::string out;
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        // The file may have shrunk since its size was taken. The loop then ends early, and the
        // final resize drops the unfilled tail.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// Takes ownership of the status, and null means success. The message is logged before the release
// because it lives inside the status object. Callers see only OrtFailure, so the log is the one
// place with the detail.
Result<void> check(const OrtApi* api, OrtStatus* status) {
    if (!status) return {};
    logging::error("supertonic ort: ", ort::message(api, status));
    api->ReleaseStatus(status);
    return fail(Error::OrtFailure);
}

// Lenient by design: a missing group, a missing key or a value that is not an integer leaves the
// field at the default of Cfgs. A float such as 44100.0 is ignored as well.
Cfgs cfgsFromJson(const json::Value& doc) {
    Cfgs c;
    auto take = [&](const char* group, const char* key, uint32_t& field) {
        if (!doc.is_object()) return;
        auto g = doc.find(group);
        if (g == doc.end() || !g->is_object()) return;
        auto v = g->find(key);
        if (v == g->end() || !v->is_number_integer()) return;
        // Stored as its low 32 bits, as the file format has always been read.
        field = v->is_number_unsigned() ? static_cast<uint32_t>(v->get<uint64_t>())
                                        : static_cast<uint32_t>(v->get<int64_t>());
    };
    take("ae", "sample_rate", c.sample_rate);
    take("ae", "base_chunk_size", c.base_chunk_size);
    take("ttl", "chunk_compress_factor", c.chunk_compress_factor);
    take("ttl", "latent_dim", c.latent_dim);
    return c;
}

Result<Cfgs> loadCfgs(const std::string& path) {
    auto text = readFile(path, kCfgsLimit);
    if (!text) return fail(text.error());
    auto doc = json::parse(*text);
    if (!doc) return fail(Error::BadConfig);
    return cfgsFromJson(*doc);
}

// One unusable element rejects the whole table. Skipping it would shift all later entries, whereas
// now the position in the result equals the position in the JSON array.
Result<std::vector<int32_t>> parseIndexer(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_array()) return fail(Error::BadConfig);
    std::vector<int32_t> out;
    out.reserve(doc->size());
    for (const auto& e : *doc) {
        int64_t v;
        if (e.is_number_unsigned()) {
            uint64_t u = e.get<uint64_t>();
            // Must be tested before the cast to int64: the largest uint64 value would turn into -1
            // there and pass the common range check below.
            if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return fail(Error::BadConfig);
            v = static_cast<int64_t>(u);
        } else if (e.is_number_integer()) {
            v = e.get<int64_t>();
        } else if (e.is_number_float()) {
            // 5.0 or 1e2 count as the integers they are; a fraction does not.
            double d = e.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d || d < std::numeric_limits<int32_t>::min() ||
                d > std::numeric_limits<int32_t>::max())
                return fail(Error::BadConfig);
            v = static_cast<int64_t>(d);
        } else {
            return fail(Error::BadConfig);
        }
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            return fail(Error::BadConfig);
        out.push_back(static_cast<int32_t>(v));
    }
    return out;
}

Result<std::vector<int32_t>> loadIndexer(const std::string& path) {
    auto text = readFile(path, kJsonLimit);
    if (!text) return fail(text.error());
    return parseIndexer(*text);
}

// Appends numbers depth first, so [[1,2],[3]] gives 1, 2, 3 and the nesting is lost; the shape
// comes from "dims" alone. Strings, booleans, nulls and objects add nothing.
void flatten(std::vector<float>& out, const json::Value& v) {
    if (v.is_number_integer()) {
        out.push_back(v.is_number_unsigned() ? static_cast<float>(v.get<uint64_t>()) : static_cast<float>(v.get<int64_t>()));
    } else if (v.is_number_float()) {
        out.push_back(static_cast<float>(v.get<double>()));
    } else if (v.is_array()) {
        for (const auto& e : v) flatten(out, e);
    }
}

// Looks up one named entry that holds "data" and, optionally, "dims". Missing data is an error,
// but missing dims are not. The number of values is not compared with the product of the
// dimensions here.
Result<Engine::Style> styleFromJson(const json::Value& doc, std::string_view key) {
    if (!doc.is_object()) return fail(Error::BadConfig);
    auto entry = doc.find(std::string(key));
    if (entry == doc.end() || !entry->is_object()) return fail(Error::BadConfig);
    Engine::Style style;
    auto dims = entry->find("dims");
    if (dims != entry->end() && dims->is_array()) {
        for (const auto& d : *dims) {
            // At most four dimensions are kept; further ones are ignored.
            if (style.ndims == 4) break;
            // An element that is not a number keeps this 0 and still takes up its place, so later
            // dimensions do not move forward.
            int64_t v = 0;
            if (d.is_number_unsigned()) v = static_cast<int64_t>(d.get<uint64_t>());
            else if (d.is_number_integer()) v = d.get<int64_t>();
            else if (d.is_number_float()) {
                // A fractional dimension is cut towards zero, so 2.7 becomes 2. The bound of
                // 9.2e18 lies just below the int64 maximum and keeps the cast defined.
                double f = std::trunc(d.get<double>());
                // Out-of-range floats cannot be a tensor dimension; the runtime rejects the 0.
                v = (std::isfinite(f) && std::fabs(f) < 9.2e18) ? static_cast<int64_t>(f) : 0;
            }
            style.dims[style.ndims++] = v;
        }
    }
    auto data = entry->find("data");
    if (data == entry->end()) return fail(Error::BadConfig);
    flatten(style.data, *data);
    style.data.shrink_to_fit();
    return style;
}

// ---- Engine ----

Engine& Engine::operator=(Engine&& o) noexcept {
    // Without this test a self-assignment would release the sessions in deinit and then keep
    // nothing.
    if (this == &o) return *this;
    // Has to run before api is overwritten, because the old handles must be released through the
    // API table they came with.
    deinit();
    assets = std::move(o.assets);
    api = o.api;
    // Each handle is swapped for null in the source, so its destructor releases nothing that now
    // belongs to this object.
    env = std::exchange(o.env, nullptr);
    opts = std::exchange(o.opts, nullptr);
    dp = std::exchange(o.dp, nullptr);
    te = std::exchange(o.te, nullptr);
    ve = std::exchange(o.ve, nullptr);
    voc = std::exchange(o.voc, nullptr);
    indexer = std::move(o.indexer);
    cfgs = o.cfgs;
    on_gpu = o.on_gpu;
    // A moved-from string or vector has valid but unspecified content, so both are emptied
    // explicitly.
    o.assets.clear();
    o.indexer.clear();
    return *this;
}

// Can be called repeatedly and on a half-built engine, since null handles are skipped and released
// ones are set to null. Sessions go first, then the options and the environment they were created
// with. Without api no handle can exist yet, so only the containers are emptied.
void Engine::deinit() {
    if (api) {
        for (OrtSession** s : {&voc, &ve, &te, &dp}) {
            if (*s) api->ReleaseSession(*s);
            *s = nullptr;
        }
        if (opts) api->ReleaseSessionOptions(opts);
        if (env) api->ReleaseEnv(env);
    }
    opts = nullptr;
    env = nullptr;
    indexer.clear();
    indexer.shrink_to_fit();
    assets.clear();
    assets.shrink_to_fit();
}

// Needs api, env, opts and assets to be set already. The caller owns the session returned; init
// stores it in a slot that deinit releases.
Result<OrtSession*> Engine::openSession(std::string_view name) const {
    std::string path = strutil::cat(assets, "/onnx/", name);
    OrtSession* session = nullptr;
    if (auto r = check(api, api->CreateSession(env, path.c_str(), opts, &session)); !r) return fail(r.error());
    return session;
}

// Builds everything in a local Engine and hands it out only when complete. The JSON files are read
// before the runtime is touched, so missing or broken assets fail early without creating an
// environment.
Result<Engine> Engine::init(std::string_view assets_dir, bool use_cuda) {
    try {
        Engine e;
        e.assets = std::string(assets_dir);
        auto cfgs = loadCfgs(e.assets + "/onnx/tts.json");
        if (!cfgs) return fail(cfgs.error());
        e.cfgs = *cfgs;
        auto indexer = loadIndexer(e.assets + "/onnx/unicode_indexer.json");
        if (!indexer) return fail(indexer.error());
        e.indexer = std::move(*indexer);

        auto api = ort::api();
        if (!api) return fail(api.error());
        e.api = *api;
        auto env = ort::createEnv(e.api, ORT_LOGGING_LEVEL_ERROR, "supertonic");
        if (!env) return fail(env.error());
        e.env = *env;
        if (auto r = check(e.api, e.api->CreateSessionOptions(&e.opts)); !r) return fail(r.error());
        // Tuning that the runtime refuses is not worth failing for.
        if (OrtStatus* st = e.api->SetIntraOpNumThreads(e.opts, cpuCount())) e.api->ReleaseStatus(st);
        if (OrtStatus* st = e.api->SetSessionGraphOptimizationLevel(e.opts, ORT_ENABLE_ALL)) e.api->ReleaseStatus(st);

        // Must come before the sessions are opened, because each takes its settings from these
        // options at creation. A refused provider is no failure: on_gpu stays false and the
        // sessions are built on the CPU. A true on_gpu means only that the provider was
        // registered.
        if (use_cuda) {
            OrtCUDAProviderOptions cuda{};
            cuda.device_id = 0;
            cuda.cudnn_conv_algo_search = OrtCudnnConvAlgoSearchExhaustive;
            // The largest value sets no cap of our own on GPU memory.
            cuda.gpu_mem_limit = std::numeric_limits<size_t>::max();
            cuda.arena_extend_strategy = 1;
            if (OrtStatus* st = e.api->SessionOptionsAppendExecutionProvider_CUDA(e.opts, &cuda))
                e.api->ReleaseStatus(st);
            else
                e.on_gpu = true;
        }

        // Each slot points at a field of e and is filled only after its session opened. If the
        // third model fails, the first two are released with e and the other two fields are still
        // null.
        for (auto [slot, name] : {std::pair{&e.dp, "duration_predictor.onnx"}, std::pair{&e.te, "text_encoder.onnx"},
                                  std::pair{&e.ve, "vector_estimator.onnx"}, std::pair{&e.voc, "vocoder.onnx"}}) {
            auto s = e.openSession(name);
            if (!s) return fail(s.error());  // e's destructor releases what is open
            *slot = *s;
        }
        return e;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// The second attempt starts from nothing, reading the JSON files again, since the failed engine
// has already been torn down. If the assets themselves are at fault both attempts fail, and the
// caller gets the error of the CPU attempt.
Result<Engine> initWithFallback(std::string_view assets) {
    if (!cudaEnabled()) return Engine::init(assets, false);
    auto gpu = Engine::init(assets, true);
    if (gpu) return gpu;
    logging::warn("supertonic: GPU init failed (", gpu.error(), "), falling back to CPU");
    return Engine::init(assets, false);
}

// Reads and parses the voice file on each call, with no cache, and uses no session. A missing file
// gives AssetsNotFound, and a missing key inside it gives BadConfig.
Result<Engine::Style> Engine::loadStyle(std::string_view voice, std::string_view key) const {
    try {
        auto text = readFile(strutil::cat(assets, "/voice_styles/", voice, ".json"), kJsonLimit);
        if (!text) return fail(text.error());
        auto doc = json::parse(*text);
        if (!doc) return fail(Error::BadConfig);
        return styleFromJson(*doc, key);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace supertonic
