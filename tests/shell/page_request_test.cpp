/*
 * Tests how a page path is answered from the packed fixture table: which key is served, its
 * content type, its bytes, and the content-policy header added to HTML answers. It also tests the
 * candidate-key lookup order and how ContentPolicy writes its header. Expected files and script
 * hashes are rebuilt independently: from the fixture folders on disk and from openssl. Broken
 * paths and broken tables must still answer only with stored bytes, or not at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "fixture_assets.hpp"
#include "independent_hash.hpp"
#include "shell/page_request.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using shell::ContentPolicy;

namespace {

// The fixture folder packed into assets::fixture_assets(); its files are served under keys
// relative to it.
const fs::path k_fixture = fs::path(VELMORA_SOURCE_DIR) / "tests/shell/fixture_page";
// Holds the two extra files, which the table serves under different keys (see expected_files).
const fs::path k_extra = fs::path(VELMORA_SOURCE_DIR) / "tests/shell/fixture_extra";

// Five directives in a fixed order; the tests below depend on script-src being fourth and
// connect-src last.
ContentPolicy page_policy() {
    return {{{"default-src", {"'self'"}},
             {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost"}},
             {"style-src", {"'self'", "'unsafe-inline'"}},
             {"script-src", {"'self'"}},
             {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}}}};
}

// Every file the table should hold, by key, with the path of its bytes.
std::map<std::string, fs::path> expected_files() {
    // Built from the folder on disk rather than from the table, so a missing or extra table entry
    // shows up as a mismatch.
    std::map<std::string, fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(k_fixture))
        if (e.is_regular_file()) files["/" + fs::relative(e.path(), k_fixture).generic_string()] = e.path();
    files["/vendor/qr.min.js"] = k_extra / "vendor.js";
    files["/vendor/LICENSE.txt"] = k_extra / "LICENSE";
    return files;
}

// The script-src directive's sources, as the answer's policy line gives them.
std::vector<std::string> script_sources(const std::string& policy) {
    auto at = policy.find("script-src ");
    EXPECT_NE(at, std::string::npos) << policy;
    // Skipping 11 characters passes "script-src ". If no ';' follows, find gives npos, and substr
    // then takes everything to the end.
    std::string directive = policy.substr(at + 11, policy.find(';', at) - at - 11);
    std::vector<std::string> sources;
    // Splits on single spaces. The "<=" makes an empty directive yield one empty source. For
    // "'self' 'sha256-x'", the first pass takes "'self'", the second takes the rest, and p then
    // passes the size.
    for (size_t p = 0; p <= directive.size();) {
        size_t blank = std::min(directive.find(' ', p), directive.size());
        sources.push_back(directive.substr(p, blank - p));
        p = blank + 1;
    }
    return sources;
}

}  // namespace

// Queries and fragments are cut, and percent escapes are decoded, so "%2E" gives '.' and "%2F"
// gives '/'. A path with no file falls back to /index.html. Only HTML answers carry a policy.
TEST(PageRequest, AnswersTheRequestTable) {
    struct Case {
        std::string path, key, type;
        bool policy;
    };
    const Case cases[] = {
        {"", "/index.html", "text/html", true},
        {"/", "/index.html", "text/html", true},
        {"/index.html", "/index.html", "text/html", true},
        {"/index", "/index.html", "text/html", true},
        {"/app.js?v=2", "/app.js", "text/javascript", false},
        {"/app.js#top", "/app.js", "text/javascript", false},
        {"/app.js?v=2#top", "/app.js", "text/javascript", false},
        {"/app%2Ejs", "/app.js", "text/javascript", false},
        {"/guest", "/index.html", "text/html", true},           // guest.js exists, but is not a candidate
        {"/no/such/page", "/index.html", "text/html", true},
        {"/app.css", "/app.css", "text/css", false},
        {"/logo.png", "/logo.png", "image/png", false},
        {"/data.bin", "/data.bin", "application/octet-stream", false},
        {"/vendor/LICENSE.txt", "/vendor/LICENSE.txt", "text/plain", false},
        {"/vendor/qr.min.js", "/vendor/qr.min.js", "text/javascript", false},
        {"/sub", "/sub/index.html", "text/html", true},
        {"/sub/", "/sub/index.html", "text/html", true},
        {"/sub/index", "/sub/index.html", "text/html", true},
        {"/sub/deep.js", "/sub/deep.js", "text/javascript", false},
        {"/sub%2Fdeep.js", "/sub/deep.js", "text/javascript", false},
        {"/sub/%D0%B8%D0%BC%D1%8F%20%D1%81%20%D0%BF%D1%80%D0%BE%D0%B1%D0%B5%D0%BB%D0%BE%D0%BC.txt",
         "/sub/имя с пробелом.txt", "text/plain", false},
        // A text file that is an HTML document is served as one, and then with the policy.
        {"/sniffed.txt", "/sniffed.txt", "text/html", true},
    };
    const auto& table = assets::fixture_assets();
    for (const auto& c : cases) {
        // The expected policy is the base policy with the served key's own hash sources added, so
        // inline hashes follow the page actually served.
        auto answer = shell::answer_page_request(table, c.path, page_policy());
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->key, c.key) << c.path;
        EXPECT_EQ(answer->content_type, c.type) << c.path;
        EXPECT_EQ(answer->policy.has_value(), c.policy) << c.path;
        if (c.policy) {
            EXPECT_EQ(answer->policy, page_policy().header_value(table.hash_sources(c.key))) << c.path;
        }
    }
}

TEST(PageRequest, ServesEveryFileWithItsBytesUnchanged) {
    const auto& table = assets::fixture_assets();
    auto files = expected_files();
    // Equal counts plus a match for every expected key mean the table holds no extra entry.
    ASSERT_EQ(table.entries.size(), files.size());
    for (const auto& [key, path] : files) {
        auto answer = shell::answer_page_request(table, key, page_policy());
        ASSERT_TRUE(answer) << key;
        EXPECT_EQ(answer->key, key);
        // The bytes are compared after the table has decoded its stored form, so this covers
        // packing and decoding both ways.
        EXPECT_EQ(answer->bytes, support::read_file(path)) << key;
    }
}

TEST(PageRequest, PolicyListsOneIndependentHashPerScriptFile) {
    auto answer = shell::answer_page_request(assets::fixture_assets(), "/", page_policy());
    ASSERT_TRUE(answer && answer->policy);
    std::vector<std::string> want{"'self'"};
    // Each .js file is hashed by openssl from its file on disk, independently of the packer.
    for (const auto& [key, path] : expected_files())
        if (key.ends_with(".js")) want.push_back(shell_test::openssl_hash_of_file(path));
    ASSERT_EQ(want.size(), 6u);  // app, guest, other, sub/deep and the extra file

    auto got = script_sources(*answer->policy);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "'self'");
    // Only the hash order is left free; 'self' must still come first.
    std::sort(got.begin() + 1, got.end());
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want);
    // Each hash has 53 characters: the quoted "sha256-" prefix and 44 base64 characters.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].size(), 53u) << got[i];

    // Everything before the first hash must be the base policy up to script-src, so hashes are
    // added only to that directive.
    EXPECT_EQ(answer->policy->substr(0, answer->policy->find(" 'sha256-")),
              "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; script-src 'self'");
    // connect-src must still come after script-src, unchanged.
    EXPECT_TRUE(answer->policy->ends_with("; connect-src 'self' ipc: http://ipc.localhost")) << *answer->policy;
}

TEST(PageRequest, HtmlWithInlineScriptsAddsTheirHashesAfterTheScriptFiles) {
    // "/sub/" resolves to /sub/index.html, the page that holds four inline scripts.
    const auto& table = assets::fixture_assets();
    auto answer = shell::answer_page_request(table, "/sub/", page_policy());
    ASSERT_TRUE(answer && answer->policy);
    auto got = script_sources(*answer->policy);
    // 'self', the five script files, then the inline scripts in document order.
    ASSERT_EQ(got.size(), 1u + 5u + 4u) << *answer->policy;
    const std::vector<std::string> inline_texts = {
        "window.first = 1;",
        "window.second = \"второй\";",
        "window.third = 3;",
        "\nwindow.crlf = \"a\";\nwindow.cr = \"b\";\nwindow.end = 1;\n",
    };
    // Index 6 skips 'self' and the five file hashes. The fourth text is already LF-only, so the
    // hash is taken after CR and CRLF are normalized.
    for (size_t i = 0; i < inline_texts.size(); ++i)
        EXPECT_EQ(got[6 + i], shell_test::openssl_hash(inline_texts[i])) << inline_texts[i];

    // index.html has no inline script, so it gets the script files only.
    auto index = shell::answer_page_request(table, "/", page_policy());
    // 6 = 'self' + five script files, with no inline hash.
    EXPECT_EQ(script_sources(*index->policy).size(), 6u);
}

// These paths cover malformed and truncated escapes, traversal (plain and escaped), embedded NUL,
// absolute and file: paths, backslashes, megabyte-long inputs and invalid UTF-8. Each must still
// get an answer, and that answer's bytes must be exactly one stored entry.
TEST(PageRequest, BadPathsAnswerFromTheTableOnly) {
    const std::string passwd = support::read_file("/etc/passwd");
    const std::string bad[] = {
        "%00", "/%00", "/app.js%00", "/%zz", "%", "/%", "/%4", "/%%%%", "/%2", "?", "#", "//", "///",
        "/..", "/../../etc/passwd", "../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
        "/..%2f..%2f..%2fetc%2fpasswd", "/%2Fetc%2Fpasswd", "/etc/passwd", "/sub/../index.html",
        "file:///etc/passwd", "/\\..\\..\\etc\\passwd", std::string("/app.js\0.png", 12),
        std::string(1 << 20, 'a'), "/" + std::string(100000, '%'), std::string(50000, '/'),
        "/\xff\xfe", "/%ff%fe%80",
    };
    const auto& table = assets::fixture_assets();
    for (const auto& path : bad) {
        // The trace is cut to 60 characters because some paths are a megabyte long.
        SCOPED_TRACE(path.substr(0, 60));
        auto answer = shell::answer_page_request(table, path, page_policy());
        ASSERT_TRUE(answer);
        // Looks the served key up again in the table, so the bytes can only have come from a
        // stored entry and never from the file system.
        auto stored = table.get(answer->key);
        ASSERT_TRUE(stored) << answer->key;
        EXPECT_EQ(answer->bytes, *stored);
        EXPECT_NE(answer->bytes, passwd);
    }
}

TEST(PageRequest, SkipsAKeyWhoseStreamDoesNotDecode) {
    const auto& fixture = assets::fixture_assets();
    const auto good = std::find_if(fixture.entries.begin(), fixture.entries.end(),
                                   [](const auto& e) { return e.key == "/app.css"; });
    ASSERT_NE(good, fixture.entries.end());
    // "/page" holds bytes the table cannot decode. "/page.html" reuses /app.css's stored form, so
    // the second candidate for "/page" decodes to app.css's text.
    const shell::AssetEntry entries[] = {{"/page", "not a brotli stream"}, {"/page.html", good->stored}};
    const shell::AssetTable table{entries, {}, {}};
    auto answer = shell::answer_page_request(table, "/page", page_policy());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, "/page.html");
    EXPECT_EQ(answer->bytes, support::read_file(k_fixture / "app.css"));
}

TEST(PageRequest, NoAnswerWhenNoCandidateExists) {
    const shell::AssetEntry entries[] = {{"/broken.html", "\x0b\x01\x80garbage"}};
    const shell::AssetTable table{entries, {}, {}};
    for (const char* path : {"/", "/broken.html", "/anything"})
        EXPECT_FALSE(shell::answer_page_request(table, path, page_policy())) << path;
    // An empty table has no candidate at all and also gives no answer.
    EXPECT_FALSE(shell::answer_page_request(shell::AssetTable{}, "/", page_policy()));
}

// The four keys always come in this order: the stem, the stem plus ".html", the stem plus
// "/index.html", and then "/index.html". For example, "/guest" gives "/guest", "/guest.html",
// "/guest/index.html", "/index.html". The path is cut at the first '?' or '#' before decoding.
TEST(CandidateKeys, FollowTheLookupOrder) {
    struct Case {
        std::string path;
        std::string stem;  // the decoded path the four keys are built from
    };
    const Case cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/guest", "guest"},
        {"/guest/", "guest"},
        {"/a/b//", "a/b/"},             // only one trailing "/" is dropped
        {"/a?x=1/#y", "a"},
        {"/a#frag?x", "a"},
        {"/%41%62c", "Abc"},
        {"/%d0%b2", "\xd0\xb2"},
        {"/%zz%4", "%zz%4"},            // broken escapes stay as they are
        {"/%", "%"},
        {"/%2F", ""},                   // "/" + "/" decoded: drop the trailing one, then nothing
        {"//", ""},
        {"/%00", std::string(1, '\0')},
        {"app.js", "app.js"},
    };
    for (const auto& c : cases) {
        // A path that gives no stem of its own uses "index.html" as the stem, so its list starts
        // "/index.html", "/index.html.html".
        std::vector<std::string> want = {"/" + c.stem, "/" + c.stem + ".html", "/" + c.stem + "/index.html",
                                         "/index.html"};
        EXPECT_EQ(shell::candidate_keys(c.path), want) << c.path;
    }
}

// Directives are joined by "; ", with a space before each source. Hashes go only onto script-src,
// so a policy without script-src drops them. A directive with no sources is written as its name
// alone, and an empty policy gives an empty string.
TEST(ContentPolicy, WritesOneLineAndAppendsOnlyToScriptSrc) {
    EXPECT_EQ(page_policy().header_value(),
              "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost");
    EXPECT_EQ(page_policy().header_value({"'sha256-a'", "'sha256-b'"}),
              "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-a' 'sha256-b'; "
              "connect-src 'self' ipc: http://ipc.localhost");
    const ContentPolicy no_scripts{{{"default-src", {"'none'"}}, {"img-src", {}}}};
    EXPECT_EQ(no_scripts.header_value({"'sha256-a'"}), "default-src 'none'; img-src");
    EXPECT_EQ(ContentPolicy{}.header_value({"'sha256-a'"}), "");
}
