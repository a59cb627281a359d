/*
 * Tests the asset packer's parts. It checks which inline scripts are pulled out of HTML, the
 * quoted SHA-256 source format, and the table packed from a folder plus extra files. It also
 * checks that the packer program refuses bad arguments. Hashes are compared both with fixed
 * strings and with openssl's result. The program is run as a separate process through
 * run_captured, and its exit status and stderr are checked.
 */
#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "independent_hash.hpp"
#include "support/temp_dir.hpp"
#include "tools/asset_packer.hpp"
#include "tools/inline_scripts.hpp"
#include "tools/script_hash.hpp"

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Tag names match in any case, and a closing tag may carry whitespace or a slash. A src attribute
// drops the body, even when empty or upper case, but "src" inside another attribute's name or
// value does not. An empty script yields nothing, while a blank one is kept. "</scripts>" does not
// close a script. Bodies of comments, title, style and textarea are text. CR and CRLF become LF,
// and an unterminated script yields the rest of the input.
TEST(InlineScripts, FindsWhatTheBrowserWouldRun) {
    struct Case {
        std::string html;
        Texts want;
    };
    const Case cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<SCRIPT>a()</SCRIPT>", {"a()"}},
        {"<ScRiPt type=module>a()</sCrIpT >b", {"a()"}},
        {"<script>a()</script\t>", {"a()"}},
        {"<script>a()</script/>", {"a()"}},
        {"<script src=x.js></script>", {}},
        {"<script SRC='x.js'>ignored()</script>", {}},
        {"<script async src>ignored()</script>", {}},
        {"<script data-src=\"x\">a()</script>", {"a()"}},
        {"<script title=\"src\">a()</script>", {"a()"}},
        {"<script title=\"a > b\">a()</script>", {"a()"}},
        {"<script></script><script> </script>", {" "}},
        {"<script>if (a </scripts> b) c()</script>", {"if (a </scripts> b) c()"}},
        {"<script>x = '<script>';</script>", {"x = '<script>';"}},
        {"<scripts>not</scripts>", {}},
        {"<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
        {"<!--> <script>a()</script>", {}},  // the comment runs to the next "-->", here none
        {"<title><script>no()</script></title>", {}},
        {"<style>x::after{content:'<script>no()</script>'}</style>", {}},
        {"<textarea><script>no()</script></textarea><script>b()</script>", {"b()"}},
        {"<!DOCTYPE html><script>\r\na()\rb()\r\n</script>", {"\na()\nb()\n"}},
        {"<script>unterminated()", {"unterminated()"}},
        {"<script", {}},
        {"<", {}},
        {"", {}},
        {"</script><script>a()</script><p>text</p><script>b()</script>", {"a()", "b()"}},
    };
    // Streaming c.html names the failing input, since the loop runs every case even after a
    // failure.
    for (const auto& c : cases) EXPECT_EQ(pack::inline_scripts(c.html), c.want) << c.html;
}

TEST(ScriptHash, IsQuotedSha256InStandardBase64) {
    EXPECT_EQ(pack::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(pack::script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // The length 5 is given explicitly because the literal starts with a NUL, which would
    // otherwise end the string at once.
    std::string binary("\0\xff\r\n\0", 5);
    // Comparing with openssl shows that NUL, CR, LF and 0xff bytes are hashed as they are, with no
    // line-ending or text conversion.
    EXPECT_EQ(pack::script_hash_source(binary), shell_test::openssl_hash(binary));
    // 53 = opening quote + "sha256-" (7) + 44 base64 characters for the 32-byte digest + closing
    // quote.
    EXPECT_EQ(pack::script_hash_source(binary).size(), 53u);
}

// The folder has scripts at two depths, a .jsx file, an HTML page with and one without an inline
// script, and one extra file mounted under a key of its own.
TEST(PackTable, HashesScriptsAndRecordsEveryHtmlFile) {
    support::TempDir dir("velmora-pack");
    fs::create_directories(dir / "page/nested");
    support::write_file(dir / "page/a.js", "a()");
    support::write_file(dir / "page/nested/b.js", "b()");
    support::write_file(dir / "page/nested/page.html", "<script>c()</script>");
    support::write_file(dir / "page/index.html", "<p>no scripts</p>");
    support::write_file(dir / "page/notes.jsx", "not a script file");
    support::write_file(dir / "extra", "d()");
    // The extra file is given as a key-to-path pair, so its key "/lib/d.js" does not depend on
    // where the file lies on disk.
    auto table = pack::pack_table(dir / "page", {{"/lib/d.js", dir / "extra"}});

    std::vector<std::string> keys;
    for (const auto& f : table.files) keys.push_back(f.key);
    // Keys are sorted, with the extra file merged among the folder's. notes.jsx is recorded as a
    // file even though it is not hashed.
    EXPECT_EQ(keys, (Texts{"/a.js", "/index.html", "/lib/d.js", "/nested/b.js", "/nested/page.html", "/notes.jsx"}));
    // Only .js files get a script hash, in key order: /a.js, /lib/d.js, /nested/b.js, so d() comes
    // before b().
    EXPECT_EQ(table.script_hashes, (Texts{pack::script_hash_source("a()"), pack::script_hash_source("d()"),
                                          pack::script_hash_source("b()")}));
    // Every HTML file gets an entry, with an empty list when it has no inline script, as
    // index.html shows.
    ASSERT_EQ(table.inline_hashes.size(), 2u);
    EXPECT_EQ(table.inline_hashes[0].first, "/index.html");
    EXPECT_TRUE(table.inline_hashes[0].second.empty());
    EXPECT_EQ(table.inline_hashes[1].first, "/nested/page.html");
    EXPECT_EQ(table.inline_hashes[1].second, Texts{pack::script_hash_source("c()")});
}

TEST(PackAssetsProgram, RefusesBadInputWithAMessage) {
    support::TempDir dir("velmora-pack");
    fs::create_directories(dir / "page");
    support::write_file(dir / "page/index.html", "<p>x</p>");
    support::write_file(dir / "extra", "x");
    const std::string page = (dir / "page").string(), out = (dir / "out").string(), extra = (dir / "extra").string();
    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    // "key given twice" comes from --file reusing /index.html, which the page folder already
    // supplies. A bare "/" key is refused with the same message as a key without a leading slash.
    const Case cases[] = {
        {{"--name", "t", "--dir", (dir / "missing").string(), "--out", out}, "not a folder"},
        {{"--name", "t", "--dir", page, "--out", out, "--file", "/index.html=" + extra}, "key given twice"},
        {{"--name", "t", "--dir", page, "--out", out, "--file", "lib.js=" + extra}, "must start with"},
        {{"--name", "t", "--dir", page, "--out", out, "--file", "/=" + extra}, "must start with"},
        {{"--name", "t", "--dir", page, "--out", out, "--file", "/lib.js"}, "/KEY=PATH"},
        {{"--name", "t", "--dir", page, "--out", out, "--file", "/lib.js=" + (dir / "nope").string()}, "cannot read"},
        {{"--name", "not-an-identifier", "--dir", page, "--out", out}, "identifier"},
        {{"--name", "t", "--dir", page}, "required"},
        {{"--name", "t", "--dir", page, "--out"}, "missing value"},
        {{"--bogus", "x"}, "unknown option"},
    };
    for (const auto& c : cases) {
        auto run = engine::run_captured(PACK_ASSETS_PROGRAM, c.args);
        ASSERT_TRUE(run);
        EXPECT_FALSE(run->exited_zero()) << c.why;
        EXPECT_NE(run->err.find(c.why), std::string::npos) << run->err;
    }
    // None of the refused runs may leave generated output behind.
    EXPECT_FALSE(fs::exists(dir / "out/t.cpp"));

    // The same folder and extra file with a fresh key succeed, so each refusal above came from its
    // own bad argument.
    auto run = engine::run_captured(PACK_ASSETS_PROGRAM, {"--name", "t", "--dir", page, "--out", out, "--file",
                                                          "/lib.js=" + extra});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->exited_zero()) << run->err;
    EXPECT_TRUE(fs::exists(dir / "out/t.cpp"));
    EXPECT_TRUE(fs::exists(dir / "out/t.hpp"));
}
