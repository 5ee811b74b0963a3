// One fuzz target: a reader of bytes that come from outside (a stored file or a cloud reply).
// Each target file defines fuzzOne; fuzz_driver.cpp runs it under AFL++ in persistent mode, or
// over the files and folders named on the command line (the corpus replay of the test suite).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// The private folder the driver made for this run; it is also HOME.
const std::string& workDir();
// Writes the bytes to the file (folders made as needed), aborting when that fails.
void put(const std::string& path, std::string_view bytes);

// A broken invariant: reported like a crash, so that the fuzzer keeps the input.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

}  // namespace fuzz

// Runs the reader over one input. Must leave nothing behind that changes the next run.
void fuzzOne(std::string_view data);
