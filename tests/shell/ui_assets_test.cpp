// The program's own page table: the QR reader and its licence come from the npm package, and
// the policy of the page names every script the page folder holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/process.hpp"
#include "independent_hash.hpp"
#include "shell/page_request.hpp"
#include "support/temp_dir.hpp"
#include "ui_assets.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path k_source = VELMORA_SOURCE_DIR;

// The page files as the build packs them: api.js gets the site address of the build.
std::string packed_source(const fs::path& file) {
    std::string text = support::read_file(file);
    if (file.filename() != "api.js") return text;
    const std::string marker = "@VELMORA_SITE_ADDRESS@";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.replace(at, marker.size(), VELMORA_SITE_ADDRESS);
    return text;
}

std::string served(std::string_view key) {
    auto bytes = assets::ui_assets().get(key);
    EXPECT_TRUE(bytes) << key;
    return bytes.value_or("");
}

}  // namespace

TEST(UiAssets, HoldsEveryPageFileAndTheQrReaderWithItsLicence) {
    std::vector<std::string> want = {"/jsQR.LICENSE.txt", "/jsQR.min.js"};
    for (const auto& e : fs::recursive_directory_iterator(k_source / "ui"))
        if (e.is_regular_file()) {
            std::string key = "/" + fs::relative(e.path(), k_source / "ui").generic_string();
            want.push_back(key);
            EXPECT_EQ(served(key), packed_source(e.path())) << key;
        }
    std::vector<std::string> keys;
    for (const auto& e : assets::ui_assets().entries) keys.emplace_back(e.key);
    std::sort(want.begin(), want.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(served("/jsQR.LICENSE.txt"), support::read_file(k_source / "node_modules/jsqr/LICENSE"));
}

// The table is fixed: the page's six files and the two from the QR reader's package. Nothing
// else is served from the page's origin, tests of the page scripts least of all.
TEST(UiAssets, TableHoldsExactlyThePageFiles) {
    std::vector<std::string> keys;
    for (const auto& e : assets::ui_assets().entries) keys.emplace_back(e.key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"/api.js", "/app.css", "/app.js", "/guest.js", "/index.html",
                                              "/jsQR.LICENSE.txt", "/jsQR.min.js", "/logo.png"}));
}

TEST(UiAssets, CabinetBaseIsTheSiteAddressOfTheBuild) {
    std::string api = served("/api.js");
    EXPECT_NE(api.find(std::string("const SITE_ADDRESS = \"") + VELMORA_SITE_ADDRESS + "\";"), std::string::npos);
    EXPECT_NE(api.find("const DEFAULT_BASE = SITE_ADDRESS + \"/api\";"), std::string::npos);
    EXPECT_EQ(api.find("@VELMORA"), std::string::npos);
}

TEST(UiAssets, MinifiedQrReaderDefinesTheGlobalAsAPlainScript) {
    std::string minified = served("/jsQR.min.js");
    EXPECT_LT(minified.size(), support::read_file(k_source / "node_modules/jsqr/dist/jsQR.js").size() * 2 / 3);
    support::TempDir dir("velmora-jsqr");
    support::write_file(dir / "jsQR.min.js", minified);
    // A bare context with neither module nor exports, as in a page; a blank image holds no code.
    const char* probe =
        "const vm = require('vm'); const c = {}; vm.createContext(c);"
        "vm.runInContext(require('fs').readFileSync(process.argv[1], 'utf8'), c);"
        "const blank = new Uint8ClampedArray(4 * 32 * 32).fill(255);"
        "process.stdout.write(typeof c.jsQR + ' ' + c.jsQR(blank, 32, 32));";
    auto run = engine::run_captured("node", {"-e", probe, (dir / "jsQR.min.js").string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "function null") << run->err;
}

TEST(UiAssets, IndexPolicyListsOneHashPerScriptFile) {
    std::vector<std::string> want;
    for (const auto& e : assets::ui_assets().entries)
        if (e.key.ends_with(".js")) want.push_back(shell_test::openssl_hash(served(e.key)));
    auto hashes = assets::ui_assets().hash_sources("/index.html");
    std::vector<std::string> got(hashes.begin(), hashes.end());
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);

    const shell::ContentPolicy policy{{{"script-src", {"'self'"}}}};
    auto answer = shell::answer_page_request(assets::ui_assets(), "/", policy);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, "/index.html");
    EXPECT_EQ(answer->content_type, "text/html");
}
