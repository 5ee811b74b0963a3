// Deep-research jobs: job files, the agent scripts, the job thread and its notifications.
#include "app/research.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <new>
#include <vector>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/threads.hpp"
#include "platform/xconn.hpp"

namespace app {
namespace {

// The first six lines are shared by both agents. The request never appears in the script: the
// script reads it from the prompt file and passes it as one quoted argument, and the paths
// arrive only as positional parameters, so nothing spoken can change what the shell runs.
#define VY_RESEARCH_SCRIPT_HEAD   \
    "prompt_file=\"$1\"\n"        \
    "out_file=\"$2\"\n"           \
    "log_file=\"$3\"\n"           \
    "work_dir=\"$4\"\n"           \
    "prompt=$(cat \"$prompt_file\")\n" \
    "cd \"$work_dir\" || exit 1\n"

// The request may come from anyone speaking near the microphone, so each agent keeps its own
// sandbox in its non-interactive mode:
// - codex exec: workspace-write sandbox rooted at the data directory, network allowed inside
//   the sandbox, final message written by codex itself to the report (-o).
// - claude -p: "dontAsk" denies every tool call that would need approval; only web search and
//   fetch are pre-approved, so it can read and research but not write or run commands. Its
//   printed answer becomes the report through the shell redirection.
constexpr std::string_view kCodexScript =
    VY_RESEARCH_SCRIPT_HEAD
    "codex exec --skip-git-repo-check --sandbox workspace-write"
    " --config sandbox_workspace_write.network_access=true --config model_reasoning_effort=medium"
    " --cd \"$work_dir\" -o \"$out_file\" \"$prompt\" >>\"$log_file\" 2>&1";

constexpr std::string_view kClaudeScript =
    VY_RESEARCH_SCRIPT_HEAD
    "claude -p \"$prompt\" --permission-mode dontAsk --allowedTools \"WebSearch,WebFetch\""
    " >\"$out_file\" 2>>\"$log_file\"";

#undef VY_RESEARCH_SCRIPT_HEAD

constexpr std::string_view kPromptHead =
    "You are a local deep research agent launched by VelmoranYorn.\n"
    "Research the spoken request thoroughly using the tools you have available.\n"
    "Write the final answer as markdown to this file on disk: ";

constexpr std::string_view kPromptTail =
    "\n"
    "Also return the same markdown as your final response.\n"
    "The markdown should include a title, a direct answer, supporting detail, and sources or links when relevant.\n"
    "Make reasonable assumptions and proceed without asking follow-up questions unless you are blocked.\n"
    "\n"
    "Spoken request:\n";

// The exit-status reason is composed in a buffer of this size; a longer one (a very long log
// path) gives the generic reason instead.
constexpr size_t kReasonBufSize = 192;

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Milliseconds handed out by this process, so that two jobs queued in the same millisecond
// still get their own files.
std::mutex g_msLock;
int64_t g_lastMs = INT64_MIN;

int64_t takeJobMs(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_msLock);
    int64_t ms = fsutil::wallMs();
    if (g_lastMs != INT64_MIN && ms <= g_lastMs) ms = g_lastMs + 1;
    while (fsutil::exists(strutil::cat(dir, "/research-", ms, ".md"))) ++ms;
    g_lastMs = ms;
    return ms;
}

void finishWithFailure(const ResearchJob& job, std::string_view reason) {
    writeResearchFailure(job, reason);
    notifyUser("Deep research failed");
}

// ---- agents that outlive the daemon's image ----
//
// The daemon replaces itself with exec when its X server goes away, and that must not wait for
// an agent that may run for an hour. The agent stays our child across the exec (a pid does not
// change), but the thread that waits for it does not survive: before the exec the jobs whose
// end has not been reported yet are written into the environment of the new image, which waits
// for them again and reports their end as the old one would have.

constexpr const char* kJobsVar = "VELMORANYORN_RESEARCH_JOBS";

// A job whose end is still to be reported. exit is set once the agent has been reaped (it can
// no longer be waited for).
struct Supervised {
    pid_t pid = -1;
    std::optional<process::Exit> exit;
    std::string output_path;
};
std::mutex g_jobsLock;
std::vector<Supervised*> g_jobs;
// Research job threads started and not yet ended.
std::atomic<int> g_threads{0};

// Starts a detached research thread, counted in g_threads for its whole life.
Result<void> startJobThread(std::function<void()> fn) {
    g_threads.fetch_add(1, std::memory_order_acq_rel);
    auto started = threads::startDetached([fn = std::move(fn)] {
        fn();
        g_threads.fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!started) g_threads.fetch_sub(1, std::memory_order_acq_rel);
    return started;
}

struct Registered {
    Supervised& entry;
    explicit Registered(Supervised& e) : entry(e) {
        std::lock_guard<std::mutex> guard(g_jobsLock);
        g_jobs.push_back(&entry);
    }
    ~Registered() {
        std::lock_guard<std::mutex> guard(g_jobsLock);
        std::erase(g_jobs, &entry);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
};

// Waits for the agent and reports its end: the notification, and the failure report when it
// did not succeed. The job stays listed for the hand-over until that is done.
void superviseAgent(const ResearchJob& job, pid_t pid, std::optional<process::Exit> known) {
    Supervised entry;
    entry.pid = pid;
    entry.exit = known;
    entry.output_path = job.output_path;
    Registered listed(entry);
    process::Exit exit = known ? *known : process::wait(pid);
    {
        std::lock_guard<std::mutex> guard(g_jobsLock);
        entry.exit = exit;
    }
    if (exit.ok()) {
        notifyUser("Deep research complete");
        return;
    }
    finishWithFailure(job, researchEndReason(job, exit));
}

// "pid state output_path" per line; state is "r" (running), "x<status>" or "s<signal>".
const char* handOverEntry() {
    static std::string entry;
    try {
        std::lock_guard<std::mutex> guard(g_jobsLock);
        if (g_jobs.empty()) return nullptr;
        entry = strutil::cat(kJobsVar, "=");
        for (const Supervised* j : g_jobs) {
            std::string state = "r";
            if (j->exit) state = j->exit->exited ? strutil::cat("x", j->exit->status) : strutil::cat("s", j->exit->signal);
            entry += strutil::cat(j->pid, " ", state, " ", j->output_path, "\n");
        }
        return entry.c_str();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The job of a report path, as createResearchJob named its files; the request is read back
// from the prompt file.
ResearchJob jobOfReport(const std::string& output_path) {
    ResearchJob job;
    job.output_path = output_path;
    std::string base = output_path.size() > 3 ? output_path.substr(0, output_path.size() - 3) : output_path;
    job.log_path = base + ".log";
    job.prompt_path = base + ".prompt.txt";
    job.work_dir = output_path.substr(0, output_path.rfind('/'));
    if (auto prompt = fsutil::readFile(job.prompt_path, 1 << 20)) {
        const std::string head = strutil::cat(kPromptHead, output_path, kPromptTail);
        if (prompt->starts_with(head)) job.transcript = prompt->substr(head.size());
    }
    return job;
}

// Everything the job thread does before releasing the job.
void runJobSteps(const ResearchJob& job) {
    auto tool = parseResearchTool(job.requested_tool);
    if (!tool) {
        logging::error("invalid research tool: ", tool.error());
        finishWithFailure(job, "Research tool must be codex or claude.");
        return;
    }
    auto prompt = buildResearchPrompt(job);
    if (!prompt) {
        logging::error("research prompt build failed: ", prompt.error());
        finishWithFailure(job, "Failed to build the deep research prompt.");
        return;
    }
    if (auto rc = fsutil::writeFile(job.prompt_path, *prompt); !rc) {
        logging::error("research prompt write failed: ", rc.error());
        finishWithFailure(job, "Failed to write the research prompt file.");
        return;
    }
    writeResearchPlaceholder(job, *tool);
    writeResearchLogStart(job, *tool);
    auto pid = startResearchCommand(job, *tool);
    if (!pid) {
        logging::error("research command failed to start: ", pid.error());
        finishWithFailure(job, "Failed to launch the deep research command.");
        return;
    }
    superviseAgent(job, *pid, std::nullopt);
}

}  // namespace

std::string_view researchToolName(ResearchTool tool) {
    return tool == ResearchTool::claude ? "claude" : "codex";
}

Result<ResearchTool> parseResearchTool(std::string_view name) {
    if (name.empty() || equalsAsciiNoCase(name, "auto") || equalsAsciiNoCase(name, "codex"))
        return ResearchTool::codex;
    if (equalsAsciiNoCase(name, "claude") || equalsAsciiNoCase(name, "claude-code")) return ResearchTool::claude;
    return fail(Error::InvalidResearchTool);
}

std::string_view researchScript(ResearchTool tool) {
    return tool == ResearchTool::claude ? kClaudeScript : kCodexScript;
}

Result<std::unique_ptr<ResearchJob>> createResearchJob(const config::Config& cfg, std::string_view transcript) {
    try {
        auto dir = fsutil::ensureDataDir();
        if (!dir) return fail(dir.error());
        int64_t ms = takeJobMs(*dir);
        auto job = std::make_unique<ResearchJob>();
        std::string base = strutil::cat(*dir, "/research-", ms);
        job->transcript.assign(transcript);
        job->requested_tool = cfg.research_tool;
        job->output_path = base + ".md";
        job->log_path = base + ".log";
        job->prompt_path = base + ".prompt.txt";
        job->work_dir = *dir;
        return job;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> buildResearchPrompt(const ResearchJob& job) {
    try {
        std::string out;
        out.reserve(kPromptHead.size() + job.output_path.size() + kPromptTail.size() + job.transcript.size());
        out.append(kPromptHead).append(job.output_path).append(kPromptTail).append(job.transcript);
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

void writeResearchPlaceholder(const ResearchJob& job, ResearchTool tool) {
    try {
        std::string text = strutil::cat("# Deep Research Running\n\n- Tool: ", researchToolName(tool),
                                        "\n- Prompt: ", job.prompt_path, "\n- Log: ", job.log_path,
                                        "\n\n## Request\n\n", job.transcript,
                                        "\n\nThe background agent is still running.");
        (void)fsutil::writeFile(job.output_path, text);
    } catch (const std::bad_alloc&) {
    }
}

void writeResearchLogStart(const ResearchJob& job, ResearchTool tool) {
    try {
        std::string text = strutil::cat("tool=", researchToolName(tool), "\nprompt_file=", job.prompt_path,
                                        "\noutput_file=", job.output_path, "\n\n");
        (void)fsutil::writeFile(job.log_path, text);
    } catch (const std::bad_alloc&) {
    }
}

Result<process::Exit> runResearchCommand(const ResearchJob& job, ResearchTool tool) {
    auto pid = startResearchCommand(job, tool);
    if (!pid) return fail(pid.error());
    return process::wait(*pid);
}

Result<pid_t> startResearchCommand(const ResearchJob& job, ResearchTool tool) {
    std::vector<std::string> argv;
    try {
        argv = {"sh", "-lc", std::string(researchScript(tool)), "velmoranyorn-research",
                job.prompt_path, job.output_path, job.log_path, job.work_dir};
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // Detached: the agent writes its report even when the program ends before it does.
    return process::spawn(argv, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null,
                          process::Lifetime::Detached);
}

int researchJobsRunning() { return g_threads.load(std::memory_order_acquire); }

void handResearchJobsOverOnRestart() { xconn::addRestartEnvHook(handOverEntry); }

void resumeResearchJobs() {
    const char* v = std::getenv(kJobsVar);
    if (!v) return;
    std::string list(v);
    ::unsetenv(kJobsVar);
    std::string_view rest(list);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) continue;
        auto pid = strutil::parseInt(line.substr(0, sp1));
        std::string_view state = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string path(line.substr(sp2 + 1));
        if (!pid || *pid <= 0 || state.empty() || path.empty()) continue;
        std::optional<process::Exit> known;
        if (state[0] == 'x' || state[0] == 's') {
            auto n = strutil::parseInt(state.substr(1));
            if (!n) continue;
            process::Exit e;
            e.exited = state[0] == 'x';
            (e.exited ? e.status : e.signal) = static_cast<int>(*n);
            known = e;
        }
        logging::info("research job continues after the restart: ", path);
        auto job = std::make_shared<ResearchJob>(jobOfReport(path));
        auto started = startJobThread([job, p = static_cast<pid_t>(*pid), known] {
            try {
                superviseAgent(*job, p, known);
            } catch (const std::bad_alloc&) {
                logging::error("research job: ", Error::OutOfMemory);
            }
        });
        if (!started) logging::warn("research job not followed after the restart: ", started.error());
    }
}

void writeResearchFailure(const ResearchJob& job, std::string_view reason) {
    try {
        std::string text = strutil::cat("# Deep Research Failed\n\n", reason, "\n\n- Request: ", job.transcript,
                                        "\n- Log: ", job.log_path);
        (void)fsutil::writeFile(job.output_path, text);
    } catch (const std::bad_alloc&) {
    }
}

std::string researchEndReason(const ResearchJob& job, const process::Exit& exit) {
    if (!exit.exited) return "The deep research command terminated unexpectedly.";
    std::string reason = strutil::cat("Deep research exited with status ", exit.status, ". See ", job.log_path, ".");
    if (reason.size() > kReasonBufSize) return "Deep research failed.";
    return reason;
}

void runResearchJob(std::unique_ptr<ResearchJob> job) {
    if (!job) return;
    try {
        runJobSteps(*job);
    } catch (const std::bad_alloc&) {
        logging::error("research job: ", Error::OutOfMemory);
    }
}

void notifyUser(std::string_view text) {
    try {
        process::Options opts;
        opts.stdout_cap = process::kDefaultCap;
        opts.stderr_cap = process::kDefaultCap;
        // One message to the session bus; a broken bus must not hold the caller.
        opts.timeout_ms = 5000;
        (void)process::run({"notify-send", "VelmoranYorn", std::string(text)}, opts);
    } catch (const std::bad_alloc&) {
    }
}

void ResearchTicket::wait() const {
    if (!done) return;
    while (!done->load(std::memory_order_acquire)) done->wait(false, std::memory_order_acquire);
}

Result<ResearchTicket> queueResearch(const config::Config& cfg, std::string_view transcript) {
    // What the detached thread owns: the job and its half of the done flag.
    struct Handoff {
        std::unique_ptr<ResearchJob> job;
        std::shared_ptr<std::atomic<bool>> done;
    };
    try {
        auto job = createResearchJob(cfg, transcript);
        if (!job) return fail(job.error());
        ResearchTicket ticket;
        ticket.output_path = (*job)->output_path;
        ticket.done = std::make_shared<std::atomic<bool>>(false);

        // std::function needs a copyable callable, so the thread gets a plain pointer to the
        // hand-off and takes ownership of it first thing; when the thread does not start, the
        // hand-off is reclaimed here.
        auto* handoff = new Handoff{std::move(*job), ticket.done};
        auto started = startJobThread([handoff] {
            std::unique_ptr<Handoff> own(handoff);
            runResearchJob(std::move(own->job));
            own->done->store(true, std::memory_order_release);
            own->done->notify_all();
        });
        if (!started) {
            delete handoff;
            Error e = started.error();
            if (e != Error::SystemResources && e != Error::OutOfMemory) e = Error::Unexpected;
            return fail(e);
        }
        logging::info("research queued: ", ticket.output_path);
        notifyUser(ticket.output_path);
        return ticket;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace app
