// kioslaverc read back as KConfig reads it, and found where the real kwriteconfig5 writes it.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/kioslaverc.hpp"
#include "engine/process.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

using engine::KdeProxy;
using engine::parse_kde_proxy;

namespace {

// Each case is a whole file and the ProxyType and httpProxy values expected from the "Proxy
// Settings" group, empty when the key is not read. The cases cover CRLF endings, trimmed blanks,
// keys outside the group, "[Proxy Settings][Sub]" as a separate group, the [$i] and [$e] marks
// still read, the last of repeated keys winning even across a reopened group, comments, a
// localised key skipped, "\s" kept as written, and near-miss key names ignored.
TEST(Kioslaverc, ReadsTheProxyGroupsKeysAsKConfigDoes) {
    struct Case {
        const char* text;
        const char* type;
        const char* http;
    };
    const Case cases[] = {
        {"", "", ""},
        {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 10809\n", "1", "http://127.0.0.1 10809"},
        {"[Proxy Settings]\r\nProxyType=1\r\nhttpProxy=http://127.0.0.1 10809\r\n", "1", "http://127.0.0.1 10809"},
        {"[Proxy Settings]\n  ProxyType = 1  \n\thttpProxy= http://127.0.0.1 10809\t\n", "1", "http://127.0.0.1 10809"},
        {"ProxyType=1\n[Other]\nhttpProxy=http://127.0.0.1 10809\n", "", ""},  // outside the group
        {"[Proxy Settings][Sub]\nProxyType=1\n", "", ""},                          // a group of its own
        {"[Proxy Settings][$i]\nProxyType=1\n", "1", ""},                          // immutable, still read
        {"[Proxy Settings]\nProxyType=1\nProxyType=0\n", "0", ""},                 // the last one wins
        {"[Proxy Settings]\nProxyType=1\n[Other]\nProxyType=4\n[Proxy Settings]\nProxyType=2\n", "2", ""},
        {"[Proxy Settings]\n# ProxyType=1\nProxyType=3\n", "3", ""},
        {"[Proxy Settings]\nhttpProxy[ru]=http://proxy.lan 3128\nhttpProxy=http://127.0.0.1 10809\n", "",
         "http://127.0.0.1 10809"},
        {"[Proxy Settings]\nhttpProxy[$e]=http://127.0.0.1 10809\n", "", "http://127.0.0.1 10809"},
        {"[Proxy Settings]\nhttpProxy=\\shttp://127.0.0.1 10809\n", "", "\\shttp://127.0.0.1 10809"},
        {"[Proxy Settings]\nhttpsProxy=http://127.0.0.1 10809\nProxyTypeX=1\nno equals sign\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KdeProxy got = parse_kde_proxy(c.text);
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.http, c.http);
    }
}

// Where kwriteconfig5 puts the file: the three settings of XDG_CONFIG_HOME and HOME.
TEST(Kioslaverc, IsReadWhereKwriteconfigWritesIt) {
    // HOME and XDG_CONFIG_HOME both point inside this directory, so the real kwriteconfig5 writes
    // only here.
    support::TempDir dir("velmora-kioslaverc");
    struct Case {
        const char* what;
        std::optional<std::string> config_home;  // nullopt: unset
        // Where kwriteconfig5 is expected to write, and what kioslaverc_path must return.
        std::filesystem::path file;
    };
    // An empty XDG_CONFIG_HOME falls back to HOME/.config, the same as an unset one.
    const Case cases[] = {
        {"XDG_CONFIG_HOME set", (dir / "config").string(), dir / "config" / "kioslaverc"},
        {"XDG_CONFIG_HOME empty", std::string(), dir / "home" / ".config" / "kioslaverc"},
        {"XDG_CONFIG_HOME unset", std::nullopt, dir / "home" / ".config" / "kioslaverc"},
    };
    support::EnvVar home("HOME", (dir / "home").c_str());
    // Incremented before use, so the cases write 10810, 10811 and 10812, and a value left by the
    // previous case cannot pass.
    int port = 10809;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passes nullptr for the unset case.
        support::EnvVar config("XDG_CONFIG_HOME", c.config_home ? c.config_home->c_str() : nullptr);
        const std::string address = "http://127.0.0.1 " + std::to_string(++port);
        // ASSERT stops here if kwriteconfig5 is missing or fails, since the checks below read the
        // file it writes.
        ASSERT_TRUE(engine::run_ok("kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                                                     "httpProxy", address}));
        EXPECT_EQ(engine::kioslaverc_path(), c.file);
        // The value read must be the one just written, proving the reader opened the same file.
        EXPECT_EQ(engine::read_kde_proxy().http, address);
    }
}

}  // namespace
