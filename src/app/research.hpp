// Deep-research jobs: a recognised spoken request becomes a background job for an external
// coding agent ("codex" or "claude") that researches it and writes a Markdown report under
// $HOME/.velmoranyorn/. Each job runs on its own detached thread, which writes the prompt, a
// placeholder report and the log header, runs the agent through a fixed login-shell script,
// and reports the outcome as a desktop notification (and a failure report on failure).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "platform/errors.hpp"
#include "platform/process.hpp"

namespace app {

// One queued request. The job thread owns it and releases it when it ends.
struct ResearchJob {
    std::string transcript;      // the recognised text of the spoken request
    std::string requested_tool;  // the configuration's research_tool at queuing time
    std::string output_path;     // {dir}/research-{ms}.md: the report
    std::string log_path;        // {dir}/research-{ms}.log
    std::string prompt_path;     // {dir}/research-{ms}.prompt.txt
    std::string work_dir;        // {dir}: the agent's working directory
};

enum class ResearchTool : uint8_t { codex = 0, claude = 1 };

// "codex" or "claude".
std::string_view researchToolName(ResearchTool tool);
// Empty, "auto", "codex" -> codex; "claude", "claude-code" -> claude (ASCII letters in any
// case); anything else is InvalidResearchTool.
Result<ResearchTool> parseResearchTool(std::string_view name);

// The fixed shell script run by "sh -lc" for a tool; the four paths arrive as $1..$4.
std::string_view researchScript(ResearchTool tool);

// Finds (and creates when missing) the data directory, takes the wall-clock milliseconds and
// makes the three paths. A millisecond already used by this process or by an existing report
// is skipped, so two jobs never share files.
Result<std::unique_ptr<ResearchJob>> createResearchJob(const config::Config& cfg, std::string_view transcript);

// The prompt handed to the agent: fixed text, the report path, fixed text, the request.
Result<std::string> buildResearchPrompt(const ResearchJob& job);
// "# Deep Research Running" placeholder in the report; failures are ignored.
void writeResearchPlaceholder(const ResearchJob& job, ResearchTool tool);
// "tool=...", "prompt_file=...", "output_file=..." header of the log; failures are ignored.
void writeResearchLogStart(const ResearchJob& job, ResearchTool tool);
// Runs the tool's script through a login shell with all streams on /dev/null and waits for
// it without a time limit. Errors are start failures only.
Result<process::Exit> runResearchCommand(const ResearchJob& job, ResearchTool tool);
// Starts the agent (detached: it outlives the program) without waiting for it.
Result<pid_t> startResearchCommand(const ResearchJob& job, ResearchTool tool);
// The daemon's self-restart hands the jobs still running over to its new image (which is still
// the agents' parent), and the new image follows them to their end: their notification and,
// on failure, their report come as they would have without the restart.
void handResearchJobsOverOnRestart();
void resumeResearchJobs();
// Research job threads that have not ended yet.
int researchJobsRunning();
// "# Deep Research Failed" report in place of the report; failures are ignored.
void writeResearchFailure(const ResearchJob& job, std::string_view reason);
// The failure reason for a script that did not exit with status 0.
std::string researchEndReason(const ResearchJob& job, const process::Exit& exit);

// Body of the job thread: every step above, then a notification; releases the job.
void runResearchJob(std::unique_ptr<ResearchJob> job);

// "notify-send" "VelmoranYorn" text; waited for, output dropped, failures ignored.
void notifyUser(std::string_view text);

// What the caller of queueResearch keeps: the report path and a flag the job thread sets
// last (release order) when it has finished everything, notification included.
struct ResearchTicket {
    std::string output_path;
    std::shared_ptr<std::atomic<bool>> done;
    bool finished() const { return done && done->load(std::memory_order_acquire); }
    // Blocks until the job thread has finished (no time limit, like the agent itself).
    void wait() const;
};

// Creates the job, starts its detached thread, logs "info: research queued: {report path}"
// and notifies the user with the report path. Errors: NoHomeDir, errors of creating the
// data directory, OutOfMemory, and SystemResources / Unexpected when the thread cannot start.
// The listen daemon drops the ticket; the command-line mode waits on it before it returns.
Result<ResearchTicket> queueResearch(const config::Config& cfg, std::string_view transcript);

}  // namespace app
