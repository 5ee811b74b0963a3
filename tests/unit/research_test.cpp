// Deep-research jobs run for real: a temporary HOME whose login profile puts stand-in agents
// ("codex", "claude") and "notify-send" first on PATH; the stand-ins record their argument
// vector, working directory and input, and behave as $HOME/agent-mode says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <dirent.h>

#include "app/research.hpp"
#include "platform/fsutil.hpp"

namespace {

// Built from a path fixed at compile time, so the source tree must still be there when the tests
// run. useHome copies the scripts from here into each temporary HOME.
const std::string kAgents = std::string(VY_SOURCE_DIR) + "/tests/research_agents";

// A file that cannot be read gives a marker holding its path instead of an error. A failed
// comparison then shows which file was absent, and an absent file is never mistaken for an empty
// one.
std::string readAll(const std::string& path) {
    auto r = fsutil::readFile(path);
    return r ? *r : std::string("<missing ") + path + ">";
}

// A folder that cannot be opened gives an empty list, which is how calls() reports that no agent
// ran. Entries come in readdir order, which is unspecified, so a caller with several entries must
// not rely on their positions.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

// Treats NUL as a terminator, not a separator: "a\0\0b\0" gives "a", "" and "b", so empty
// arguments survive and the final NUL adds no extra entry.
std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\0', start);
        // A last piece without its NUL is still kept, so a cut-off record shows up in the
        // comparison.
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

struct Call {
    std::string tool;  // "codex" or "claude"
    std::vector<std::string> argv;
    std::string cwd, stdin_bytes, report_at_start;
};

// Every test gets its own root folder and HOME. HOME and PATH belong to the whole process, so a
// test must wait for its jobs before it ends; otherwise a job thread could still be running while
// TearDown restores the environment and deletes the folder.
class ResearchJobs : public ::testing::Test {
protected:
    std::string root, home, savedHome, savedPath;
    // Tells an unset HOME from an empty one, so that TearDown can put back exactly what was there.
    bool hadHome = false;

    void SetUp() override {
        // Directly under /tmp, not under TMPDIR: a failure report names the log path in its
        // reason only when the reason fits its 192 bytes, and TMPDIR (with the launcher's folder)
        // may be long enough on its own to push the HOME's log path past that.
        char pattern[] = "/tmp/vy-research-XXXXXX";
        // mkdtemp writes the final name over the X's, which is why the pattern is a writable array
        // and not a string literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        root = pattern;
        // Both variables are copied into strings before useHome calls setenv, because a pointer
        // from getenv may stop being valid once the environment changes.
        if (const char* h = std::getenv("HOME")) { hadHome = true; savedHome = h; }
        savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        useHome(root + "/home");
    }
    void TearDown() override {
        // Also covers the test that unsets HOME or points it at a plain file: whatever state it
        // left, the saved one returns.
        if (hadHome) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
        ::setenv("PATH", savedPath.c_str(), 1);
        // Every HOME that useHome made lies under root, so one removal covers them all.
        fsutil::removeTree(root);
    }

    // A HOME with the stand-ins in $HOME/bin, first on PATH for us and for login shells
    // (which reset PATH from /etc/profile and then read $HOME/.profile).
    void useHome(const std::string& h) {
        // May be called again within a test: the helpers below then read the new home, and PATH is
        // rebuilt from savedPath, so the earlier home's bin folder drops out of it.
        home = h;
        ASSERT_TRUE(fsutil::makeDirs(home + "/bin").has_value());
        // Both agent names are copies of one script, so differences between the two tools' results
        // come from how the job calls them and from the name they run under.
        for (auto [name, src] : {std::pair{"codex", "agent"}, {"claude", "agent"}, {"notify-send", "notify-send"}}) {
            std::string dst = home + "/bin/" + name;
            // Without the execute bits a shell would not run these files as commands.
            ASSERT_TRUE(fsutil::writeFile(dst, readAll(kAgents + "/" + src), 0755).has_value());
        }
        // The dollar names are written literally and expanded by the login shell when it reads the
        // profile, so the same text works for whichever HOME is current.
        ASSERT_TRUE(fsutil::writeFile(home + "/.profile", "export PATH=\"$HOME/bin:$PATH\"\n").has_value());
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (home + "/bin:" + savedPath).c_str(), 1);
    }
    // Writes into the current home, so call it after any useHome. The mode lasts until it is
    // overwritten, and tests that never call it run without a mode file.
    void agentMode(const std::string& mode) {
        ASSERT_TRUE(fsutil::writeFile(home + "/agent-mode", mode).has_value());
    }
    // The name is not checked here, so a test can pass an unknown tool through to the job.
    config::Config cfgWith(const std::string& tool) {
        auto c = config::Config::defaults();
        c.research_tool = tool;
        return c;
    }
    // Queues a job and waits for its thread to finish.
    std::string runJob(const std::string& tool, const std::string& transcript) {
        auto t = app::queueResearch(cfgWith(tool), transcript);
        EXPECT_TRUE(t.has_value());
        // An ASSERT cannot be used in a function that returns a value, so a failed queueing is
        // recorded above and gives an empty path.
        if (!t) return {};
        // Reports, logs and call records are read only after this; before it the thread may still
        // be writing them.
        t->wait();
        EXPECT_TRUE(t->finished());
        // The path is the same whether the job worked or failed, since a failure report is written
        // in place of the answer.
        return t->output_path;
    }
    // Reads the records afresh at each call and sees all runs since $HOME/calls was last removed.
    // Tests that loop over several runs remove that folder first, so that one entry means one run.
    std::vector<Call> calls() {
        std::vector<Call> out;
        for (auto& n : listDir(home + "/calls")) {
            std::string d = home + "/calls/" + n;
            Call c;
            // The folder name starts with the tool, so "codex-12" gives "codex". A name without a
            // hyphen is kept whole.
            c.tool = n.substr(0, n.find('-'));
            c.argv = splitNul(readAll(d + "/argv"));
            c.cwd = readAll(d + "/cwd");
            c.stdin_bytes = readAll(d + "/stdin");
            c.report_at_start = fsutil::exists(d + "/report_at_start") ? readAll(d + "/report_at_start") : "";
            out.push_back(c);
        }
        return out;
    }
    std::vector<std::string> notifications() {
        std::vector<std::string> out;
        std::string all = readAll(home + "/notify.log");
        size_t start = 0;
        while (start < all.size()) {
            size_t nl = all.find('\n', start);
            if (nl == std::string::npos) nl = all.size();
            out.push_back(all.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }
    // Looks for a whole line of the form title, bar, text. Other notifications may be present, so
    // this does not show that it was the only one.
    bool notified(const std::string& text) {
        auto n = notifications();
        return std::find(n.begin(), n.end(), "VelmoranYorn|" + text) != n.end();
    }
    // Drops the three characters of ".md", leaving the stem that the prompt and log files share.
    // The empty path from a failed runJob stays empty: the subtraction wraps to a huge count,
    // which substr cuts to the string's length.
    static std::string base(const std::string& report) { return report.substr(0, report.size() - 3); }
};

// Spelled out here and not taken from the job code, so a change to the prompt's wording must be
// made in both places. The transcript comes last with no newline added after it.
std::string expectedPrompt(const std::string& report, const std::string& transcript) {
    return "You are a local deep research agent launched by VelmoranYorn.\n"
           "Research the spoken request thoroughly using the tools you have available.\n"
           "Write the final answer as markdown to this file on disk: " +
           report +
           "\nAlso return the same markdown as your final response.\n"
           "The markdown should include a title, a direct answer, supporting detail, and sources or links when relevant.\n"
           "Make reasonable assumptions and proceed without asking follow-up questions unless you are blocked.\n"
           "\n"
           "Spoken request:\n" +
           transcript;
}

TEST_F(ResearchJobs, CodexJobWritesFilesRunsSandboxedAgentAndNotifies) {
    const std::string transcript = "how do tides work";
    std::string report = runJob("codex", transcript);
    std::string b = base(report);
    std::string dir = home + "/.velmoranyorn";
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(report.rfind(dir + "/research-", 0), 0u) << report;

    std::string prompt = expectedPrompt(report, transcript);
    EXPECT_EQ(readAll(b + ".prompt.txt"), prompt);
    // The log opens with a three-line header and a blank line, then holds the agent's standard
    // output and standard error. For codex both belong there, because the report is passed as a
    // path with -o.
    EXPECT_EQ(readAll(b + ".log"), "tool=codex\nprompt_file=" + b + ".prompt.txt\noutput_file=" + report +
                                       "\n\ncodex progress line\ncodex stderr line\n");
    EXPECT_EQ(readAll(report), "# Report from codex\n\nanswer\n");

    auto cs = calls();
    // An ASSERT, because the lines below index cs[0] and would read past the end of an empty list.
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].tool, "codex");
    // The whole vector is compared, so order counts too. The data folder is passed with --cd and
    // is also the working directory checked below, and the prompt is the single last argument.
    EXPECT_EQ(cs[0].argv, (std::vector<std::string>{
                              "exec", "--skip-git-repo-check", "--sandbox", "workspace-write", "--config",
                              "sandbox_workspace_write.network_access=true", "--config",
                              "model_reasoning_effort=medium", "--cd", dir, "-o", report, prompt}));
    EXPECT_EQ(cs[0].cwd, dir + "\n");
    EXPECT_EQ(cs[0].stdin_bytes, "");
    // The placeholder is what the report held when the agent started.
    EXPECT_EQ(cs[0].report_at_start, "# Deep Research Running\n\n- Tool: codex\n- Prompt: " + b +
                                         ".prompt.txt\n- Log: " + b + ".log\n\n## Request\n\n" + transcript +
                                         "\n\nThe background agent is still running.");
    // The queue notification and the job's own may arrive in either order.
    auto n = notifications();
    // Sorting gives a fixed order to compare: the report path starts with '/', which sorts before
    // the 'D' of the completion text.
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{"VelmoranYorn|" + report, "VelmoranYorn|Deep research complete"}));
}

TEST_F(ResearchJobs, ClaudeOutputBecomesTheReport) {
    // The configured name differs from the command that runs: "Claude-Code" is accepted in any
    // letter case and starts "claude".
    std::string report = runJob("Claude-Code", "compare two sorting algorithms");
    std::string b = base(report);
    auto cs = calls();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].tool, "claude");
    std::string prompt = expectedPrompt(report, "compare two sorting algorithms");
    // No argument but the prompt text mentions the report path. The agent's standard output
    // becomes the report, which is why the log below holds only the standard error line, unlike
    // the codex log.
    EXPECT_EQ(cs[0].argv, (std::vector<std::string>{"-p", prompt, "--permission-mode", "dontAsk",
                                                    "--allowedTools", "WebSearch,WebFetch"}));
    EXPECT_EQ(cs[0].cwd, home + "/.velmoranyorn\n");
    EXPECT_EQ(readAll(report), "# Report from claude\n\nanswer\n");
    EXPECT_EQ(readAll(b + ".log"), "tool=claude\nprompt_file=" + b + ".prompt.txt\noutput_file=" + report +
                                       "\n\nclaude stderr line\n");
    EXPECT_TRUE(notified("Deep research complete"));
}

TEST_F(ResearchJobs, ToolNameChoosesTheAgent) {
    struct Case { const char* name; const char* tool; };
    for (auto c : {Case{"", "codex"}, Case{"AUTO", "codex"}, Case{"Codex", "codex"}, Case{"claude", "claude"},
                   Case{"cLaUdE-cOdE", "claude"}}) {
        // Clears the previous case's record, so the size check below counts this run alone.
        fsutil::removeTree(home + "/calls");
        runJob(c.name, "q");
        auto cs = calls();
        ASSERT_EQ(cs.size(), 1u) << c.name;
        EXPECT_EQ(cs[0].tool, c.tool) << c.name;
    }
    // Only letter case is forgiven: a space in place of the hyphen, or a trailing space, makes the
    // name invalid.
    EXPECT_EQ(app::parseResearchTool("claude code").error(), Error::InvalidResearchTool);
    EXPECT_EQ(app::parseResearchTool("codex ").error(), Error::InvalidResearchTool);
}

TEST_F(ResearchJobs, UnknownToolLeavesFailureReportWithoutPromptOrLog) {
    // Queueing succeeds even with a bad tool name; the error appears only in the report and the
    // notification. runJob therefore still returns a path.
    std::string report = runJob("gemini", "a question");
    std::string b = base(report);
    // The report names the log path even though the checks below show that no log was created.
    EXPECT_EQ(readAll(report), "# Deep Research Failed\n\nResearch tool must be codex or claude.\n\n"
                               "- Request: a question\n- Log: " + b + ".log");
    EXPECT_FALSE(fsutil::exists(b + ".prompt.txt"));
    EXPECT_FALSE(fsutil::exists(b + ".log"));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(notified("Deep research failed"));
}

TEST_F(ResearchJobs, AgentEndingBadlyLeavesFailureReport) {
    // An agent killed by a signal makes the shell exit with 128 + the signal number; only a
    // shell that itself dies by a signal reads as an unexpected end.
    for (std::string mode : {"exit3", "killshell", "killself"}) {
        agentMode(mode);
        std::string report = runJob("codex", "why is the sky blue");
        std::string log = base(report) + ".log";
        // The killself case gives 128 + 9 = 137, since SIGKILL is signal 9. Both status reasons
        // name the log, while the killed shell gives a fixed sentence without a path.
        std::string reason = mode == "exit3"      ? "Deep research exited with status 3. See " + log + "."
                             : mode == "killself" ? "Deep research exited with status 137. See " + log + "."
                                                  : "The deep research command terminated unexpectedly.";
        EXPECT_EQ(readAll(report), "# Deep Research Failed\n\n" + reason + "\n\n- Request: why is the sky blue\n- Log: " + log)
            << mode;
        EXPECT_TRUE(notified("Deep research failed")) << mode;
        // Without this, the next mode's notified check could pass on the line left by this one.
        fsutil::removeTree(home + "/notify.log");
    }
}

TEST_F(ResearchJobs, StepFailuresLeaveTheirReasons) {
    // Prompt file cannot be written (a folder stands in its place): no agent runs.
    auto job = app::createResearchJob(cfgWith("codex"), "q1");
    ASSERT_TRUE(job.has_value());
    // Copied now because the job is moved away below and its fields must not be read after that.
    std::string report1 = (*job)->output_path, log1 = (*job)->log_path;
    ASSERT_TRUE(fsutil::makeDir((*job)->prompt_path).has_value());
    app::runResearchJob(std::move(*job));
    EXPECT_EQ(readAll(report1), "# Deep Research Failed\n\nFailed to write the research prompt file.\n\n- Request: q1\n- Log: " + log1);
    // No log exists, so the prompt file is written before the log is opened.
    EXPECT_FALSE(fsutil::exists(log1));

    // "sh" cannot be found: the job reports that the command did not launch.
    ::setenv("PATH", (home + "/bin").c_str(), 1);
    auto job2 = app::createResearchJob(cfgWith("codex"), "q2");
    ASSERT_TRUE(job2.has_value());
    std::string report2 = (*job2)->output_path, log2 = (*job2)->log_path;
    app::runResearchJob(std::move(*job2));
    EXPECT_EQ(readAll(report2), "# Deep Research Failed\n\nFailed to launch the deep research command.\n\n- Request: q2\n- Log: " + log2);
    EXPECT_TRUE(calls().empty());
    auto n = notifications();
    // One failure notice for each of the two jobs; the exact count also catches a job that
    // notifies twice.
    EXPECT_EQ(std::count(n.begin(), n.end(), "VelmoranYorn|Deep research failed"), 2);
}

TEST_F(ResearchJobs, VeryLongLogPathGivesGenericReason) {
    // The root takes 23 bytes, so this home is 23 + 1 + 160 = 184 bytes long, and adding
    // "/.velmoranyorn" makes 198. The log path is thus past the 192-byte limit whatever the
    // report's name is.
    useHome(root + "/" + std::string(160, 'h'));
    agentMode("exit3");
    std::string report = runJob("codex", "q");
    std::string log = base(report) + ".log";
    ASSERT_GT(log.size(), 160u);
    // Only the reason falls back to general wording; the "- Log:" line still carries the full
    // path.
    EXPECT_EQ(readAll(report), "# Deep Research Failed\n\nDeep research failed.\n\n- Request: q\n- Log: " + log);
    // The agent did run and its output is in the log.
    EXPECT_NE(readAll(log).find("codex stderr line"), std::string::npos);
}

TEST_F(ResearchJobs, TwoJobsAtOnceBothCompleteWithTheirOwnFiles) {
    agentMode("slow");
    // Neither job is waited for until both are queued, so the second is created while nothing has
    // yet waited for the first.
    auto t1 = app::queueResearch(cfgWith("codex"), "first request");
    auto t2 = app::queueResearch(cfgWith("claude"), "second request");
    ASSERT_TRUE(t1 && t2);
    EXPECT_NE(t1->output_path, t2->output_path);
    t1->wait();
    t2->wait();
    EXPECT_EQ(readAll(t1->output_path), "# Report from codex\n\nanswer\n");
    EXPECT_EQ(readAll(t2->output_path), "# Report from claude\n\nanswer\n");
    // Each prompt file must hold its own request, which would fail if the jobs shared a path or a
    // buffer.
    EXPECT_NE(readAll(base(t1->output_path) + ".prompt.txt").find("first request"), std::string::npos);
    EXPECT_NE(readAll(base(t2->output_path) + ".prompt.txt").find("second request"), std::string::npos);
    auto n = notifications();
    EXPECT_EQ(std::count(n.begin(), n.end(), "VelmoranYorn|Deep research complete"), 2);
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(ResearchJobs, RequestWithShellMetacharactersReachesAgentUnexpanded) {
    // Had a shell expanded this text, the two substitutions would create pwned1 and pwned2 and the
    // redirection pwned3. The quotes, newline, dollar name and backslash would also change or
    // split the argument.
    const std::string transcript =
        "find $(touch " + home + "/pwned1) and `touch " + home + "/pwned2`\n"
        "it's \"quoted\" ; $HOME & | > " + home + "/pwned3 \\ end";
    // Both tools are tried because the prompt sits in different places: last for codex, second for
    // claude.
    for (const char* tool : {"codex", "claude"}) {
        fsutil::removeTree(home + "/calls");
        std::string report = runJob(tool, transcript);
        auto cs = calls();
        ASSERT_EQ(cs.size(), 1u);
        std::string prompt = expectedPrompt(report, transcript);
        EXPECT_EQ(readAll(base(report) + ".prompt.txt"), prompt);
        // The whole prompt is one argument, byte for byte.
        auto& argv = cs[0].argv;
        // Counting equal arguments works for either position and fails if the prompt was split,
        // altered or passed twice.
        EXPECT_EQ(std::count(argv.begin(), argv.end(), prompt), 1) << tool;
        for (auto n : {"/pwned1", "/pwned2", "/pwned3"}) EXPECT_FALSE(fsutil::exists(home + n)) << tool << n;
    }
}

TEST_F(ResearchJobs, CreateJobNeedsHomeAndMakesDataDir) {
    auto job = app::createResearchJob(cfgWith("claude"), "t");
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(fsutil::isDir(home + "/.velmoranyorn"));
    struct stat st{};
    ASSERT_EQ(::stat((home + "/.velmoranyorn").c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: the folder is open to its
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ((*job)->requested_tool, "claude");
    EXPECT_EQ((*job)->work_dir, home + "/.velmoranyorn");
    EXPECT_EQ((*job)->log_path, base((*job)->output_path) + ".log");
    // Nothing is written until the job thread runs.
    EXPECT_FALSE(fsutil::exists((*job)->output_path));

    // Jobs queued within one millisecond, or onto an existing report, get their own files.
    auto second = app::createResearchJob(cfgWith("codex"), "t");
    ASSERT_TRUE(second.has_value());
    // The first job has written no file yet, so looking for existing reports would not be enough
    // to keep these two names apart.
    EXPECT_NE((*second)->output_path, (*job)->output_path);
    std::string next = (*second)->output_path;
    // The number follows the last hyphen, and stoll stops at the dot: "1700000000005.md" gives
    // 1700000000005.
    int64_t ms = std::stoll(next.substr(next.rfind('-') + 1));
    // Takes the next two numbers, so the third job must step over more than one existing report.
    ASSERT_TRUE(fsutil::writeFile(home + "/.velmoranyorn/research-" + std::to_string(ms + 1) + ".md", "kept").has_value());
    ASSERT_TRUE(fsutil::writeFile(home + "/.velmoranyorn/research-" + std::to_string(ms + 2) + ".md", "kept").has_value());
    auto third = app::createResearchJob(cfgWith("codex"), "t");
    ASSERT_TRUE(third.has_value());
    std::string thirdPath = (*third)->output_path;
    // With ms at 100, files 101 and 102 exist and the third job needs 103 or more. It is not an
    // exact check, because the clock may have moved further on by then.
    EXPECT_GT(std::stoll(thirdPath.substr(thirdPath.rfind('-') + 1)), ms + 2);

    ::unsetenv("HOME");
    EXPECT_EQ(app::createResearchJob(cfgWith("codex"), "t").error(), Error::NoHomeDir);
    // queueResearch hands back the error from creating the job, so without a HOME no thread or
    // report is to be expected.
    EXPECT_EQ(app::queueResearch(cfgWith("codex"), "t").error(), Error::NoHomeDir);
    ASSERT_TRUE(fsutil::writeFile(root + "/plainfile", "x").has_value());
    ::setenv("HOME", (root + "/plainfile").c_str(), 1);
    // HOME is now a regular file, so the data folder cannot be made beneath it.
    EXPECT_EQ(app::createResearchJob(cfgWith("codex"), "t").error(), Error::NotDir);
}

}  // namespace
