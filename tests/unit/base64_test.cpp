// Standard Base64 of the conversation upload.
#include <gtest/gtest.h>

#include <random>

#include "http_util.hpp"
#include "http_util_test_support.hpp"

TEST(Base64, Rfc4648Vectors) {
    std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                   {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                   {"foobar", "Zm9vYmFy"}};
    for (auto& [in, out] : cases) EXPECT_EQ(http_util::base64Encode(in), out) << in;
    EXPECT_EQ(http_util::base64Encode(std::string("\xff\xfe\xfd\x00\x3e\x3f", 6)), "//79AD4/");
}

TEST(Base64, AppendsAfterExistingText) {
    std::string s = "{\"a\":\"";
    http_util::appendBase64(s, "hello");
    EXPECT_EQ(s, "{\"a\":\"aGVsbG8=");
}

// Every byte value at every position of a group, against coreutils' encoder.
TEST(Base64, MatchesCoreutils) {
    auto dir = fsutil::makeTempDir("vy-b64-").value();
    std::mt19937 rng(7);
    for (size_t len : {1u, 2u, 3u, 767u, 65536u, 100001u}) {
        std::string blob(len, '\0');
        for (size_t i = 0; i < len; ++i) blob[i] = static_cast<char>(len < 1000 ? i : rng());
        std::string path = dir + "/blob";
        ASSERT_TRUE(fsutil::writeFile(path, blob));
        process::Options o;
        o.stdout_cap = 1 << 20;
        auto r = process::run({"base64", "-w0", path}, o);
        ASSERT_TRUE(r && r->ok());
        EXPECT_EQ(http_util::base64Encode(blob), r->out) << len;
    }
    fsutil::removeTree(dir);
}
