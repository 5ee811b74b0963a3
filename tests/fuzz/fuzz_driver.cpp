// Runs one fuzz target. Linked with the AFL++ runtime (VY_AFL) and started without arguments,
// it takes its inputs from afl-fuzz through shared memory, many per process (persistent mode);
// otherwise every argument is a file or a folder of files, each run once (how the test suite
// replays the corpus under the sanitizers).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/fsutil.hpp"

namespace {
std::string g_work;
}

const std::string& fuzz::workDir() { return g_work; }

void fuzz::put(const std::string& path, std::string_view bytes) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !fsutil::makeDirs(path.substr(0, slash))) broken("cannot make folder");
    if (!fsutil::writeFile(path, bytes, 0600)) broken("cannot write input file");
}

#ifdef VY_AFL
// The AFL++ runtime's interface, as its compiler wrappers declare it.
extern "C" {
int __afl_sharedmem_fuzzing = 1;  // inputs through shared memory rather than a file
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_persistent_loop(unsigned int max_runs);
void __afl_manual_init(void);
}
namespace {
// afl-fuzz looks for these marks in the executable: a fork server started late (after the
// set-up below) and a persistent loop.
__attribute__((used)) volatile const char* g_afl_deferred = "##SIG_AFL_DEFER_FORKSRV##";
__attribute__((used)) volatile const char* g_afl_persistent = "##SIG_AFL_PERSISTENT##";
}  // namespace
#endif

namespace {

int replay(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "fuzz: cannot open %s\n", path.c_str());
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        int rc = 0;
        for (auto& n : names) rc |= replay(path + "/" + n);
        return rc;
    }
    auto bytes = fsutil::readFile(path, 64u << 20);
    if (!bytes) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
        return 1;
    }
    std::fprintf(stderr, "fuzz: %s\n", path.c_str());
    fuzzOne(*bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto dir = fsutil::makeTempDir("vy-fuzz-");
    if (!dir) return 2;
    g_work = *dir;
    ::setenv("HOME", g_work.c_str(), 1);
    int rc = 0;
#ifdef VY_AFL
    if (argc < 2 && ::getenv("__AFL_SHM_ID")) {
        __afl_manual_init();
        static char from_stdin[1 << 20];  // when afl-fuzz hands the input over on stdin instead
        while (__afl_persistent_loop(10000)) {
            if (__afl_fuzz_ptr) {
                fuzzOne(std::string_view(reinterpret_cast<const char*>(__afl_fuzz_ptr), *__afl_fuzz_len));
            } else {
                ssize_t n = ::read(0, from_stdin, sizeof from_stdin);
                fuzzOne(std::string_view(from_stdin, n > 0 ? size_t(n) : 0));
            }
        }
        // The folder stays: the fork server's next child works in it. scripts/fuzz.sh gives
        // each run a TMPDIR of its own and removes it.
        return 0;
    }
#endif
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        rc = 2;
    }
    for (int i = 1; i < argc; ++i) rc |= replay(argv[i]);
    fsutil::removeTree(g_work);
    return rc;
}
