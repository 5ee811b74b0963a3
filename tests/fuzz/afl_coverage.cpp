// Edge coverage for afl-fuzz from g++'s own instrumentation (-fsanitize-coverage=trace-pc calls
// this at the start of every basic block): the AFL++ scheme of hashing the previous and the
// current block into the runtime's shared map. Programs of the build without the AFL++ runtime
// (the tests) count into a private map that nobody reads.
#include <cstddef>
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr __attribute__((weak));
}

namespace {
constexpr size_t kMapMask = (1u << 16) - 1;  // the runtime's map holds at least 64 KiB
uint8_t g_unused_map[kMapMask + 1];
thread_local uintptr_t g_prev = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined, visibility("default")))
void __sanitizer_cov_trace_pc() {
    uint8_t* map = &__afl_area_ptr != nullptr ? __afl_area_ptr : g_unused_map;
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uintptr_t cur = (pc * 0x9E3779B97F4A7C15ull) >> 48;
    map[(cur ^ g_prev) & kMapMask]++;
    g_prev = cur >> 1;
}
