// dlopen-based access to the ONNX Runtime C API and the few set-up calls every model user makes.
#include "platform/ort.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace ort {

namespace {

// Outcome of the one load attempt, shared by the whole process: either api is set, or it is null
// and why holds the text that api() logs on each call.
struct Loaded {
    const OrtApi* api = nullptr;
    std::string why;  // set when loading failed
};

// Returns the dlopen handle, or null with why filled in. A non-blank path in the environment
// variable is final: if it fails to load, the other two places are not tried. A value of blanks
// only counts as unset.
void* openLibrary(std::string& why) {
    if (const char* env = std::getenv(LIB_ENV)) {
        std::string path(strutil::trim(env));
        if (!path.empty()) {
            void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!h) why = strutil::cat("ONNX Runtime library not found: ", path, " (", dlerror(), ")");
            return h;
        }
    }
    void* h = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h) return h;
    // Copied now because the next dlopen call replaces the text dlerror gives; the final message
    // reports this first failure.
    std::string first = dlerror();
    h = dlopen(VY_ORT_LIBDIR "/libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) why = strutil::cat("ONNX Runtime library not found: libonnxruntime.so.1 (", first, ")");
    return h;
}

// The first caller loads while other threads wait in call_once. A failure returns normally from
// the lambda, so it is kept like a success and never retried.
const Loaded& loaded() {
    static Loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = openLibrary(l.why);
        if (!h) return;
        using GetApiBase = const OrtApiBase* (*)();
        auto get = reinterpret_cast<GetApiBase>(dlsym(h, "OrtGetApiBase"));
        const OrtApiBase* base = get ? get() : nullptr;
        // GetApi gives null for a version the library does not know, so a missing symbol, a
        // missing base and an old runtime all end in the branch below.
        l.api = base ? base->GetApi(API_VERSION) : nullptr;
        if (!l.api) {
            l.why = strutil::cat("ONNX Runtime offers no API version ", API_VERSION,
                                 base && base->GetVersionString ? strutil::cat(" (runtime ", base->GetVersionString(), ")")
                                                                : std::string());
            // The handle stays open: a half-usable library is not worth unloading mid-process.
        }
    });
    return l;
}

}  // namespace

// Each inner line character becomes one space, so "a\r\nb\n" first loses its last line feed and
// then reads "a", two spaces, "b". Empty text stays empty.
std::string oneLine(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    std::string out(message);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

// Returns a copy, because the text belongs to the status: call this before ReleaseStatus, as the
// callers here do.
std::string message(const OrtApi* api, const OrtStatus* status) {
    const char* msg = api->GetErrorMessage(status);
    return oneLine(msg ? msg : "");
}

void ORT_API_CALL logLine(void*, OrtLoggingLevel severity, const char*, const char*, const char*,
                          const char* msg) noexcept {
    // Severities are ordered, so verbose and info messages stop here; error and fatal both take
    // the error branch below.
    if (severity < ORT_LOGGING_LEVEL_WARNING) return;
    try {
        std::string text = oneLine(msg ? msg : "");
        if (severity == ORT_LOGGING_LEVEL_WARNING)
            logging::warn("onnxruntime: ", text);
        else
            logging::error("onnxruntime: ", text);
    } catch (...) {
        // Out of memory: the runtime's message is dropped rather than thrown into the runtime.
    }
}

Result<const OrtApi*> api() {
    const Loaded& l = loaded();
    if (l.api) return l.api;
    logging::error(l.why);
    return fail(Error::OrtFailure);
}

// Takes over the status: the caller must not use or release it afterwards. A null status is the
// runtime's way of saying success.
Result<void> check(const OrtApi* api, OrtStatus* status) {
    if (!status) return {};
    logging::error("ONNX Runtime error: ", message(api, status));
    api->ReleaseStatus(status);
    return fail(Error::OrtFailure);
}

Result<OrtEnv*> createEnv(const OrtApi* api, OrtLoggingLevel level, const char* log_id) {
    OrtEnv* env = nullptr;
    if (auto r = check(api, api->CreateEnvWithCustomLogger(logLine, nullptr, level, log_id, &env)); !r)
        return fail(r.error());
    // Handled here rather than through check(), which would log an error and return a failure; a
    // refusal only warns and the environment stays usable.
    if (OrtStatus* st = api->DisableTelemetryEvents(env)) {
        logging::warn("ONNX Runtime telemetry switch refused: ", message(api, st));
        api->ReleaseStatus(st);
    }
    return env;
}

Result<OrtSessionOptions*> createSessionOptions(const OrtApi* api, int intra_threads, GraphOptimizationLevel level) {
    OrtSessionOptions* opts = nullptr;
    if (auto r = check(api, api->CreateSessionOptions(&opts)); !r) return fail(r.error());
    Result<void> r = check(api, api->SetIntraOpNumThreads(opts, intra_threads));
    // Runs only if the thread count was accepted, so r holds the first failure and one clean-up
    // below serves both calls.
    if (r) r = check(api, api->SetSessionGraphOptimizationLevel(opts, level));
    if (!r) {
        api->ReleaseSessionOptions(opts);
        return fail(r.error());
    }
    return opts;
}

// Failures are released here and not returned, so the caller goes on with the same options either
// way.
void enableCuda(const OrtApi* api, OrtSessionOptions* opts) {
    OrtCUDAProviderOptionsV2* cuda = nullptr;
    if (OrtStatus* st = api->CreateCUDAProviderOptions(&cuda)) {
        api->ReleaseStatus(st);
        logging::info("CUDA provider not available, using CPU");
        return;
    }
    if (OrtStatus* st = api->SessionOptionsAppendExecutionProvider_CUDA_V2(opts, cuda)) {
        logging::warn("CUDA provider init failed: ", message(api, st), ", using CPU");
        api->ReleaseStatus(st);
    } else {
        logging::info("CUDA GPU provider enabled");
    }
    // Reached whether or not the append succeeded; only a failed create returns earlier, with
    // nothing to release.
    api->ReleaseCUDAProviderOptions(cuda);
}

Result<OrtSession*> createSession(const OrtApi* api, OrtEnv* env, std::string_view model_path, OrtSessionOptions* opts) {
    std::string path(model_path);  // NUL-terminated copy
    // An empty file is no model: say so plainly rather than pass on the runtime's parser message.
    struct stat st {};
    // Only an existing regular file of size 0 is caught here. If stat fails, as for a missing
    // file, the path goes on to CreateSession and the runtime's own error is logged.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        logging::error("model file is empty: ", path);
        return fail(Error::OrtFailure);
    }
    OrtSession* session = nullptr;
    if (auto r = check(api, api->CreateSession(env, path.c_str(), opts, &session)); !r) return fail(r.error());
    return session;
}

}  // namespace ort
