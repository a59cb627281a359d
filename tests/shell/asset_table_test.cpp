/*
 * Checks the packed asset table: the byte layout of stored streams, that lookups decode them back
 * to the original bytes, that unknown keys and damaged streams give nothing, and how hash-source
 * lists combine. Some tests compare the fixture table against files read from the fixture page
 * directory. Others build small tables from streams made here with brotli_stream. Going by how the
 * tests build it, an AssetTable takes its entries, then the shared script hashes, then the
 * per-file hash lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "fixture_assets.hpp"
#include "support/temp_dir.hpp"
#include "tools/brotli_stream.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path k_fixture = fs::path(VELMORA_SOURCE_DIR) / "tests/shell/fixture_page";

// Searches linearly for the first entry with the key. A missing key records a non-fatal failure
// and returns an empty view, so the test goes on.
std::string_view stored_of(const shell::AssetTable& table, std::string_view key) {
    for (const auto& e : table.entries)
        if (e.key == key) return e.stored;
    ADD_FAILURE() << "no entry " << key;
    return {};
}

// A fixed seed gives the same bytes on every run, so a failing case can be reproduced. Each char
// is the low byte of one 32-bit draw.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// An uncompressed meta-block keeps the file's bytes verbatim: a 4-byte stream header (window
// and meta-block header; 4 bytes for files of 64 KiB up to 1 MiB), the bytes, and one closing
// byte for the empty last meta-block.
void expect_uncompressed_layout(std::string_view stored, std::string_view bytes) {
    // For example, 214880 random bytes must be stored in 214885. The assert stops the helper
    // before substr could be called on a string that is too short.
    ASSERT_EQ(stored.size(), bytes.size() + 5);
    EXPECT_EQ(stored.substr(4, bytes.size()), bytes);
}

}  // namespace

TEST(AssetTable, IncompressibleImageIsStoredVerbatim) {
    const auto& table = assets::fixture_assets();
    std::string png = support::read_file(k_fixture / "logo.png");
    expect_uncompressed_layout(stored_of(table, "/logo.png"), png);
    // get must decode the stream back to exactly the file's bytes, not hand back the stored form.
    EXPECT_EQ(table.get("/logo.png"), png);
}

TEST(AssetTable, LargeRandomDataBecomesOneUncompressedMetaBlock) {
    // The size of the program's own artwork.
    std::string bytes = random_bytes(214880, 1);
    std::string stored = pack::brotli_stream(bytes, "/logo.png");
    expect_uncompressed_layout(stored, bytes);
    const shell::AssetEntry entries[] = {{"/logo.png", stored}};
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((shell::AssetTable{entries, {}, {}}.get("/logo.png")), bytes);
}

TEST(AssetTable, EveryStreamDeclaresA22BitWindowAndTextShrinks) {
    const auto& table = assets::fixture_assets();
    for (const auto& e : table.entries) {
        // Asserted first so that stored[0] is never read from an empty string.
        ASSERT_FALSE(e.stored.empty()) << e.key;
        // WBITS: a set first bit, then 22 - 17 in the next three.
        EXPECT_EQ(static_cast<unsigned char>(e.stored[0]) & 0x0f, 0x0b) << e.key;
    }
    std::string text;
    // The 2000 lines use only 50 distinct names and include UTF-8 text, so the output must come
    // out below a tenth of the input's size.
    for (int i = 0; i < 2000; ++i) text += "function f" + std::to_string(i % 50) + "() { return 'страница'; }\n";
    EXPECT_LT(pack::brotli_stream(text, "/app.js").size(), text.size() / 10);
    EXPECT_EQ(pack::brotli_stream("", "/empty.txt").size(), 1u);
}

TEST(AssetTable, UnknownKeyHasNoBytes) {
    const auto& table = assets::fixture_assets();
    // Lookups are exact: no case folding, no added or stripped slash, no match on a directory
    // prefix.
    for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/vendor"})
        EXPECT_FALSE(table.get(key)) << key;
}

TEST(AssetTable, DamagedStreamsYieldNothingAndNeverCrash) {
    std::string bytes = support::read_file(k_fixture / "index.html");
    std::string good = pack::brotli_stream(bytes, "/index.html");
    ASSERT_EQ((shell::AssetTable{std::span<const shell::AssetEntry>(), {}, {}}.get("/x")), std::nullopt);

    auto decode = [](std::string_view stored) {
        const shell::AssetEntry entries[] = {{"/x", stored}};
        return shell::AssetTable{entries, {}, {}}.get("/x");
    };
    EXPECT_EQ(decode(good), bytes);
    EXPECT_FALSE(decode(std::string_view()));
    EXPECT_FALSE(decode("this is not a brotli stream at all"));
    EXPECT_FALSE(decode(good + "x")) << "bytes after the end of the stream";
    EXPECT_FALSE(decode(good + good)) << "two streams are not one";
    // Every proper prefix, the empty one included, is an incomplete stream.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode(good.substr(0, n))) << "cut at " << n;
    for (size_t at = 0; at < good.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            std::string bent = good;
            // Flips one bit at a time, 8 × good.size() decodes in all.
            bent[at] = static_cast<char>(bent[at] ^ (1 << bit));
            (void)decode(bent);  // may decode to something else; must not crash or overrun
        }
    // Lengths run from 1 (seed 0) to 1394 (seed 199).
    for (unsigned seed = 0; seed < 200; ++seed) (void)decode(random_bytes(1 + seed * 7, seed));
}

TEST(AssetTable, HashSourcesAreTheScriptListThenTheKeysOwn) {
    const std::string_view scripts[] = {"'sha256-one'", "'sha256-two'"};
    const std::string_view inline_a[] = {"'sha256-a1'", "'sha256-a2'"};
    const shell::AssetHashList per_file[] = {{"/a.html", inline_a}, {"/b.html", {}}};
    const shell::AssetTable table{{}, scripts, per_file};
    using V = std::vector<std::string_view>;
    // The shared list comes first, then the key's own list, each in its given order.
    EXPECT_EQ(table.hash_sources("/a.html"), (V{"'sha256-one'", "'sha256-two'", "'sha256-a1'", "'sha256-a2'"}));
    EXPECT_EQ(table.hash_sources("/b.html"), (V{"'sha256-one'", "'sha256-two'"}));
    // A key with no per-file list gets only the shared list.
    EXPECT_EQ(table.hash_sources("/app.js"), (V{"'sha256-one'", "'sha256-two'"}));

    // The fixture: an entry per HTML file, each with its inline scripts.
    const auto& fixture = assets::fixture_assets();
    std::vector<std::string_view> html_keys;
    for (const auto& list : fixture.per_file_hashes) html_keys.push_back(list.key);
    EXPECT_EQ(html_keys, (V{"/index.html", "/sub/index.html"}));
    EXPECT_EQ(fixture.per_file_hashes[0].sources.size(), 0u);
    EXPECT_EQ(fixture.per_file_hashes[1].sources.size(), 4u);
}
