// Deep-research jobs: job files, the agent scripts, the job thread and its notifications.
#include "app/research.hpp"

#include <mutex>
#include <new>
#include <vector>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/threads.hpp"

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
    auto exit = runResearchCommand(job, *tool);
    if (!exit) {
        logging::error("research command failed to start: ", exit.error());
        finishWithFailure(job, "Failed to launch the deep research command.");
        return;
    }
    if (exit->ok()) {
        notifyUser("Deep research complete");
        return;
    }
    finishWithFailure(job, researchEndReason(job, *exit));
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
    std::vector<std::string> argv;
    try {
        argv = {"sh", "-lc", std::string(researchScript(tool)), "velmoranyorn-research",
                job.prompt_path, job.output_path, job.log_path, job.work_dir};
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // Detached: the agent writes its report even when the program ends before it does.
    auto pid = process::spawn(argv, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null,
                              process::Lifetime::Detached);
    if (!pid) return fail(pid.error());
    return process::wait(*pid);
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
        auto started = threads::startDetached([handoff] {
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
