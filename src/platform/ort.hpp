// ONNX Runtime, loaded with dlopen at first use so the program starts and every mode that needs no
// model works without it. Shared by the speech recognizer, the wake-word listener and speech
// synthesis. The library comes from VELMORANYORN_ORT_LIB (a file path) when that is set, else
// "libonnxruntime.so.1" through the executable's RUNPATH, else the set-up script's folder.
// The runtime's own messages reach standard error only through our log lines.
#pragma once
#include <onnxruntime_c_api.h>

#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace ort {

inline constexpr uint32_t API_VERSION = 17;
inline constexpr const char* LIB_ENV = "VELMORANYORN_ORT_LIB";


// A runtime message made fit for one of our log lines: trailing line feeds and carriage returns
// removed, any inside it turned into spaces.
std::string oneLine(std::string_view message);
// The message of a failed call's status, as oneLine gives it.
std::string message(const OrtApi* api, const OrtStatus* status);

// The API table of version 17. The library is loaded once per process; when it cannot be loaded
// or offers no such table, every call logs why and returns OrtFailure.
Result<const OrtApi*> api();

// Checks one runtime call: a failure logs "error: ONNX Runtime error: {message}", releases the
// status and gives OrtFailure.
Result<void> check(const OrtApi* api, OrtStatus* status);

// The environment's logging function: the runtime's messages of warning level and above as
// "warning: onnxruntime: ..." and "error: onnxruntime: ..." log lines (no colour, no time stamp);
// runs on whichever thread the runtime logs from.
void ORT_API_CALL logLine(void* param, OrtLoggingLevel severity, const char* category, const char* log_id,
                          const char* code_location, const char* message) noexcept;

// An environment that logs through logLine at `level` and above, with the runtime's telemetry
// events switched off (DisableTelemetryEvents; a runtime that refuses is logged and used anyway).
// The runtime keeps one environment per process: the first one created sets the level for all.
Result<OrtEnv*> createEnv(const OrtApi* api, OrtLoggingLevel level, const char* log_id);
// Session options with the intra-op thread count and graph optimisation level.
Result<OrtSessionOptions*> createSessionOptions(const OrtApi* api, int intra_threads, GraphOptimizationLevel level);
// Appends the CUDA provider (version 2 interface) when the runtime has one; logs the outcome and
// never fails: the session keeps the CPU provider as its fallback.
void enableCuda(const OrtApi* api, OrtSessionOptions* opts);
Result<OrtSession*> createSession(const OrtApi* api, OrtEnv* env, std::string_view model_path, OrtSessionOptions* opts);

}  // namespace ort
