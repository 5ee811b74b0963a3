// Semantic search against the loopback stand-in service (tests/cloud_service.py, real curl):
// the exact request, the mapping of reply texts onto the library with their scores, and every
// failure's status with the result list left alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_util_test_support.hpp"
#include "player_test_support.hpp"

using namespace player_tab;

namespace {

class PlayerSemantic : public vytest::PlayerTree {
protected:
    void useService(const std::string& url) { state.ruxa_url.set(url); }
    void setLibrary(std::vector<std::string> paths) {
        state.library = std::move(paths);
        state.durations.assign(state.library.size(), 0.0);
    }
    std::vector<std::pair<size_t, int32_t>> rows() const {
        std::vector<std::pair<size_t, int32_t>> out;
        for (auto& r : state.search_results) out.emplace_back(r.idx, r.score);
        return out;
    }
    static std::string answer(const std::string& json) {
        return R"({"/search": {"do": "answer", "json": )" + json + "}}";
    }
};

// A loopback port on which nothing listens.
std::string refusedUrl() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST_F(PlayerSemantic, RequestIsTheTrimmedQueryAndK) {
    vytest::StandIn svc(answer(R"({"results": []})"));
    useService(svc.url());
    state.query.set("  say \"hi\" \\ now\t", 255);
    searchRuxa(state);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/search");
    EXPECT_EQ(reqs[0]["body"], R"({"query":"say \"hi\" \\ now","k":30})");
    bool json_type = false;
    for (auto& h : reqs[0]["headers"])
        if (h[0].get<std::string>() == "Content-Type" && h[1].get<std::string>() == "application/json") json_type = true;
    EXPECT_TRUE(json_type);
    EXPECT_EQ(status(), "ruxa: 0 results");
    // The body's temporary file is gone.
    auto listing = process::run({"ls", "-A", tmp});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->out.find("velmoranyorn-ruxa-query"), std::string::npos) << listing->out;
}

TEST_F(PlayerSemantic, RepliesMapOntoTheLibrary) {
    setLibrary({"/media/rock/song one.mp3", "/media/jazz/song two.mp3", "/media/jazz/blue.flac", "/x/first.ogg"});
    vytest::StandIn svc(answer(R"({"results": [
        {"Text": "jazz", "Similarity": 0.8731},
        {"Text": "/media/jazz/blue.flac is a calm piece", "Similarity": 0.95},
        {"Text": "not in the library", "Similarity": 0.99},
        {"Text": 17, "Similarity": 0.99},
        "a string element",
        {"Similarity": 0.5},
        {"Text": "first", "Similarity": -0.25},
        {"Text": "song one", "Similarity": 1},
        {"Text": "song one", "Similarity": 0.1},
        {"Text": "", "Similarity": 12345678.9}
    ], "other": true})"));
    useService(svc.url());
    state.query.set("calm jazz", 255);
    state.search_pending = true;
    state.search_results = {{3, 1}};
    state.selected_library_row = 5;
    searchRuxa(state);
    // Ties keep reply order; a text inside several paths takes the first; a text holding a whole
    // path matches it; an integer similarity counts as 500; out-of-range products are clamped.
    std::vector<std::pair<size_t, int32_t>> want = {
        {0, INT32_MAX}, {2, 950}, {1, 873}, {0, 500}, {0, 100}, {3, -250}};
    EXPECT_EQ(rows(), want);
    EXPECT_FALSE(state.search_pending);
    EXPECT_EQ(state.selected_library_row, 0u);
    EXPECT_EQ(status(), "ruxa: 6 results");

    // With a known duration the same item is listed once.
    state.durations[0] = 180;
    searchRuxa(state);
    // The first row of item 0 wins over the later ones, whatever their scores.
    EXPECT_EQ(rows(), (std::vector<std::pair<size_t, int32_t>>{{2, 950}, {1, 873}, {0, 500}, {3, -250}}));
}

TEST_F(PlayerSemantic, FailuresLeaveTheListAlone) {
    setLibrary({"/m/a.mp3"});
    state.query.set("anything", 255);
    const std::vector<std::pair<size_t, int32_t>> before = {{0, 7}};
    struct Case {
        std::string script;
        std::string status;  // "" = unchanged
    };
    const Case cases[] = {
        {answer(R"({"no_results": 1})"), ""},
        {answer(R"({"results": {"Text": "a"}})"), ""},
        {answer(R"([{"Text": "a"}])"), ""},
        {R"({"/search": {"do": "raw", "body": "{not json"}})", "ruxa: invalid json"},
        {R"({"/search": {"do": "big", "size": 60000}})", "ruxa search failed"},
        {R"({"/search": {"do": "close"}})", "ruxa search failed"},
    };
    vytest::StandIn svc;
    useService(svc.url());
    for (auto& c : cases) {
        svc.setScript(c.script);
        state.search_results = {{0, 7}};
        state.search_pending = true;
        setStatus(state, "before");
        searchRuxa(state);
        EXPECT_EQ(rows(), before) << c.script;
        EXPECT_EQ(status(), c.status.empty() ? "before" : c.status) << c.script;
        EXPECT_TRUE(state.search_pending) << c.script;
    }

    useService(refusedUrl());
    searchRuxa(state);
    EXPECT_EQ(status(), "ruxa search failed");
    EXPECT_EQ(rows(), before);

    // A blank query sends nothing and says nothing.
    setStatus(state, "before");
    state.query.set(" \t ", 255);
    size_t sent = svc.requests().size();
    searchRuxa(state);
    EXPECT_EQ(status(), "before");
    EXPECT_EQ(svc.requests().size(), sent);
}

}  // namespace
