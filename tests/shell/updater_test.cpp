// The updater component: version order, minisign verification against signatures of the
// real minisign tool, the endpoint template, the manifest, and whole checks and downloads
// against an HTTPS update server on loopback whose authority is given by SSL_CERT_FILE.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gmock/gmock.h>
#include <optional>

#include <gtest/gtest.h>

#include "shell/minisign.hpp"
#include "shell/semver.hpp"
#include "shell/trust_store.hpp"
#include "shell/update_http.hpp"
#include "shell/updater.hpp"
#include "support/env_var.hpp"
#include "support/ports.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/update_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::UpdaterError;
using support::MinisignKey;

TEST(SemVerOrder, PrecedenceIncludingPreReleaseAndBuild) {
    struct Case {
        const char* low;
        const char* high;
    } cases[] = {
        {"1.2.1", "1.2.2"},          {"1.2.1", "1.3.0"},           {"1.2.1", "2.0.0"},
        {"1.9.0", "1.10.0"},         {"1.2.1-rc.1", "1.2.1"},      {"1.2.1-alpha", "1.2.1-alpha.1"},
        {"1.2.1-alpha.1", "1.2.1-alpha.beta"}, {"1.2.1-beta.2", "1.2.1-beta.11"}, {"1.2.1-beta", "1.2.1-rc"},
        {"1.2.1", "1.2.1+build.1"},  {"1.2.1+build.2", "1.2.1+build.10"}, {"1.2.1+1", "1.2.1+a"},
        {"1.2.1+001", "1.2.1+01"},   {"0.9.99", "1.0.0-0"},
    };
    for (const auto& c : cases) {
        // Names the pair in any failure, since one loop runs every case.
        SCOPED_TRACE(std::string(c.low) + " < " + c.high);
        auto low = shell::SemVer::parse(c.low), high = shell::SemVer::parse(c.high);
        // compare is three-way: negative, zero or positive, like strcmp.
        EXPECT_LT(shell::compare(low, high), 0);
        EXPECT_GT(shell::compare(high, low), 0);
        EXPECT_EQ(shell::compare(high, high), 0);
    }
}

// ----- minisign ------------------------------------------------------------------------

class Minisign : public ::testing::Test {
protected:
    // Parses the text form of the shared test key on each call, so every test sees it through the
    // same parser as the bad inputs below.
    shell::minisign::PublicKey key() const { return shell::minisign::parse_public_key(key_->public_key()); }
    // Both point at keys owned by support::update_keys(), shared across tests. other_ signs data
    // that key_'s public key must refuse.
    MinisignKey* key_ = &support::update_keys().key;
    MinisignKey* other_ = &support::update_keys().other;
};

// Ids are stored last byte first and printed as a number, so leading zeros drop out, as the
// tool's own comment line shows them (one key in sixteen has a zero top digit).
TEST(MinisignKeyId, PrintedAsTheToolPrintsIt) {
    // Each case pairs an eight-byte id with the exact text expected. The last two show that a
    // value with only its first byte set prints as "1" and that zero prints as "0", not as an
    // empty string.
    struct Case {
        shell::minisign::KeyId id;
        const char* text;
    } cases[] = {
        {{0xA2, 0x1C, 0x1A, 0xBB, 0x31, 0x57, 0xFD, 0x12}, "12FD5731BB1A1CA2"},
        {{0x86, 0x25, 0x26, 0xE5, 0xA4, 0xFB, 0x28, 0x01}, "128FBA4E5262586"},
        {{0x27, 0x80, 0x4E, 0x14, 0xC4, 0xB0, 0xB8, 0x00}, "B8B0C4144E8027"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    // The comparison is exact, so padding with zeros to sixteen digits would fail the second,
    // third and fourth cases.
    for (const auto& c : cases) EXPECT_EQ(shell::minisign::key_id_text(c.id), c.text);
}

// The configured public key is itself base64 of a key file's text, so the bad inputs below are
// encoded the same way.
TEST_F(Minisign, PublicKeyFileAsConfigured) {
    // The exact length is pinned, so any change to the form of the configured key text fails here
    // first.
    EXPECT_EQ(key_->public_key().size(), 152u);
    auto k = key();
    // The comment line names the key id as the tool prints it.
    EXPECT_NE(key_->public_key_file().find("minisign public key " + shell::minisign::key_id_text(k.key_id)),
              std::string::npos);
    // Every bad input must be refused while parsing: an empty string, and text that is not base64.
    // Then come an encoded file with only one line, and two files whose key payload has the wrong
    // size (two and forty-two bytes).
    for (std::string bad : {std::string(""), std::string("not base64!"), support::base64("only one line\n"),
                            support::base64("untrusted comment: x\n" + support::base64("Ed") + "\n"),
                            support::base64("untrusted comment: x\n" + support::base64(std::string(42, 'x')) + "\n")}) {
        EXPECT_THROW(shell::minisign::parse_public_key(bad), shell::minisign::Error) << bad;
    }
}

// Each case is checked twice: in memory with verify, and from an open file with verify_fd. Both
// must give the same verdict and the same cause, so neither path can drift from the other.
TEST_F(Minisign, VerifiesBothAlgorithmsAndRefusesEveryForgery) {
    // The data is written to a file per case, so the file path and the memory path see identical
    // bytes.
    const std::string data = "the new program\n" + std::string(100000, 'x');
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        const char* error;  // nullptr: verifies
    } cases[] = {
        {"prehashed", key_->sign(data), data, nullptr},
        {"legacy", key_->sign(data, MinisignKey::Format::Legacy), data, nullptr},
        {"plain .minisig text", key_->signature_file(data), data, nullptr},
        {"another key", other_->sign(data), data, "the signature was made with another key"},
        {"tampered file", key_->sign(data), data + "!", "the signature does not match the file"},
        {"tampered file, legacy", key_->sign(data, MinisignKey::Format::Legacy), "x" + data,
         "the signature does not match the file"},
        {"empty file", key_->sign(data), "", "the signature does not match the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signature is parsed outside the expectations. A parse error here would end the test
        // as an uncaught exception rather than pass as a refusal.
        auto sig = shell::minisign::parse_signature(c.signature);
        support::TempDir t;
        support::write_file(t / "f", c.data);
        // The file holds c.data exactly, so the "empty file" case hands verify_fd a zero-length
        // file.
        int fd = open((t / "f").c_str(), O_RDONLY);
        if (c.error) {
            // HasSubstr checks the cause in the message, so a refusal for the wrong reason, such
            // as key mismatch instead of file mismatch, still fails the case.
            EXPECT_THAT([&] { shell::minisign::verify(key(), sig, c.data); },
                        testing::ThrowsMessage<shell::minisign::Error>(testing::HasSubstr(c.error)));
            EXPECT_THAT([&] { shell::minisign::verify_fd(key(), sig, fd); },
                        testing::ThrowsMessage<shell::minisign::Error>(testing::HasSubstr(c.error)));
        } else {
            EXPECT_NO_THROW(shell::minisign::verify(key(), sig, c.data));
            EXPECT_NO_THROW(shell::minisign::verify_fd(key(), sig, fd));
        }
        // Each case opens its own descriptor, so each is closed before the next.
        close(fd);
    }
}

// VmData of this process in bytes: its private writable memory, the heap and anonymous
// mappings; a read-only mapping of a file is not in it.
rlim_t private_data_bytes() {
    // The number after the "VmData:" label is in kibibytes; stoull skips the blanks and stops at "
    // kB". For example, "VmData:\t   2048 kB" gives 2048 * 1024 = 2097152 bytes.
    std::string status = support::read_file("/proc/self/status");
    std::size_t at = status.find("VmData:");
    // Without the line, 0 is returned, so the caller's limit becomes the allowance alone.
    if (at == std::string::npos) return 0;
    return static_cast<rlim_t>(std::stoull(status.substr(at + 7))) * 1024;
}

// Checks the file in a child whose private memory may grow by `allowance` bytes at most
// (RLIMIT_DATA), so a copy of the file anywhere in the check fails it whenever it happens.
// 0: verified, 1: refused, 2: out of memory, 3: anything else.
int verify_within(const shell::minisign::PublicKey& key, const shell::minisign::Signature& sig,
                  const std::filesystem::path& file, rlim_t allowance) {
    // The limit is lowered only in a forked child, so the test process keeps its own limit for
    // later cases and tests.
    pid_t pid = fork();
    if (pid == 0) {
        // Starts as 3, so a failure to open or to set the limit reports neither verified nor
        // refused.
        int code = 3;
        try {
            int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            // The limit is measured from the child's usage just before setrlimit, so the allowance
            // is growth beyond what it already holds. Soft and hard limits are set equal.
            rlim_t limit = private_data_bytes() + allowance;
            rlimit r{limit, limit};
            if (fd >= 0 && setrlimit(RLIMIT_DATA, &r) == 0) {
                // Any allocation that pushes private data past the limit fails here with
                // bad_alloc, which becomes code 2.
                shell::minisign::verify_fd(key, sig, fd);
                code = 0;
            }
        } catch (const shell::minisign::Error&) {
            // A refusal (1) and running out of memory (2) are kept apart, so a check that copies
            // the file and fails cannot pass as a correct refusal.
            code = 1;
        } catch (const std::bad_alloc&) {
            code = 2;
        } catch (...) {
        }
        // _exit ends the child without running the destructors and exit handlers it copied from
        // the test process.
        _exit(code);
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal gives -1, which matches none of
    // the expected codes.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The legacy form signs the file itself; checking a large download must not copy it into
// the process's own memory (a 2 GiB update once took the process from 190 MB to 2.28 GB).
TEST_F(Minisign, ALargeFileIsCheckedWithoutCopyingItIntoMemory) {
    // 256 << 20 is 268435456 bytes (256 MiB). The allowance is a quarter of that, 64 MiB, so any
    // whole copy of the file goes over it.
    constexpr off_t kSize = off_t(256) << 20;
    constexpr rlim_t kAllowance = kSize / 4;
    support::TempDir t;
    std::filesystem::path file = t / "big.AppImage";
    // Sparse but not all zeros: the ends carry text, so a check of the wrong bytes shows.
    {
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate makes the file sparse: it takes little disk space, and reads return zeros
        // between the two written ends.
        ASSERT_EQ(ftruncate(fd, kSize), 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "tail", 4, kSize - 4), 4);
        close(fd);
    }
    struct Case {
        const char* name;
        MinisignKey::Format format;
    } cases[] = {{"legacy", MinisignKey::Format::Legacy}, {"prehashed", MinisignKey::Format::Prehashed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // "tail" is written back first, because the previous case left "tai!" at the end of
            // the file.
            int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_EQ(pwrite(fd, "tail", 4, kSize - 4), 4);
            close(fd);
        }
        // The signature is made over the restored file. Its prehashed flag must match the format
        // asked for, since that flag chooses which verification path runs.
        auto sig = shell::minisign::parse_signature(key_->signature_of_file(file, c.format));
        EXPECT_EQ(sig.prehashed, c.format == MinisignKey::Format::Prehashed);
        // Must verify (0) while private memory stays within the allowance.
        EXPECT_EQ(verify_within(key(), sig, file, kAllowance), 0);
        // The last byte changed: refused, still within the allowance.
        {
            int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            // Only the last four bytes change, so a check that skipped the end of the file would
            // still accept it.
            ASSERT_EQ(pwrite(fd, "tai!", 4, kSize - 4), 4);
            close(fd);
        }
        // Must be refused (1), not run out of memory (2), so the refusing path also stays within
        // the allowance.
        EXPECT_EQ(verify_within(key(), sig, file, kAllowance), 1);
    }
}

TEST(MinisignFile, AnEmptyFileIsCheckedToo) {
    // A zero-length file must verify against a signature of the empty string in both formats, and
    // must be refused for a signature of "x".
    MinisignKey& key = support::update_keys().key;
    support::TempDir t;
    support::write_file(t / "empty", "");
    auto pub = shell::minisign::parse_public_key(key.public_key());
    for (auto format : {MinisignKey::Format::Legacy, MinisignKey::Format::Prehashed}) {
        // One descriptor serves both calls for each format. Because the file is empty, where the
        // first call leaves the offset cannot change what the second reads.
        int fd = open((t / "empty").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NO_THROW(shell::minisign::verify_fd(pub, shell::minisign::parse_signature(key.sign("", format)), fd));
        EXPECT_THROW(shell::minisign::verify_fd(pub, shell::minisign::parse_signature(key.sign("x", format)), fd),
                     shell::minisign::Error);
        close(fd);
    }
}

TEST_F(Minisign, TrustedCommentIsCoveredByTheGlobalSignature) {
    // The third argument sets the trusted comment, which parse_signature must return unchanged.
    std::string text = key_->signature_file("data", MinisignKey::Format::Prehashed, "version 1.3.0");
    auto sig = shell::minisign::parse_signature(text);
    EXPECT_EQ(sig.trusted_comment, "version 1.3.0");
    EXPECT_TRUE(sig.prehashed);
    EXPECT_NO_THROW(shell::minisign::verify(key(), sig, "data"));

    std::string changed = text;
    // 13 is the length of "version 1.3.0", so exactly that text is swapped and the rest of the
    // file is kept. The global signature no longer covers the new comment, and verify names the
    // trusted comment as the cause.
    changed.replace(changed.find("version 1.3.0"), 13, "version 9.9.9");
    EXPECT_THAT([&] { shell::minisign::verify(key(), shell::minisign::parse_signature(changed), "data"); },
                testing::ThrowsMessage<shell::minisign::Error>(testing::HasSubstr("trusted comment")));
}

TEST_F(Minisign, MalformedSignaturesAreRefusedWhileReading) {
    std::string good = key_->signature_file("data");
    auto line = [&](int n) {
        std::size_t start = 0;
        for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
        return good.substr(start, good.find('\n', start) - start);
    };
    // raw is the decoded signature line. It is dereferenced without a check, as the tool's own
    // output is expected to decode.
    std::string raw = *shell::minisign::decode_base64(line(1));
    // Replacing the first two bytes keeps the length but changes the algorithm tag, so that case
    // fails on the tag alone. raw.substr(1) below drops one byte for the "short" case.
    std::string other_alg = "XX" + raw.substr(2);
    std::string cases[] = {
        "",
        "garbage",
        "untrusted comment: x\n",
        line(0) + "\n" + line(1) + "\n" + line(2) + "\n",                                     // no global signature
        line(0) + "\n" + line(1) + "\n" + "comment: x\n" + line(3) + "\n",                    // not trusted comment
        line(0) + "\n" + support::base64(other_alg) + "\n" + line(2) + "\n" + line(3) + "\n",  // unknown algorithm
        line(0) + "\n" + support::base64(raw.substr(1)) + "\n" + line(2) + "\n" + line(3) + "\n",  // short
        line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3).substr(4) + "\n",
    };
    // Every case must throw during parse_signature, before any verify could run.
    for (const auto& c : cases) EXPECT_THROW(shell::minisign::parse_signature(c), shell::minisign::Error) << c;
    // CRLF line ends and a last line without a newline are still read.
    EXPECT_NO_THROW(shell::minisign::parse_signature(line(0) + "\r\n" + line(1) + "\r\n" + line(2) + "\r\n" + line(3)));
}

// ----- endpoint and manifest -------------------------------------------------------------

TEST(UpdaterEndpoint, PlaceholdersPlainAndPercentEncoded) {
    // The version holds a plus sign and a space, so the cases show its percent-encoding: "1.2.1+b
    // 7" becomes "1.2.1%2Bb%207".
    shell::EndpointValues v{"1.2.1+b 7", "linux", "x86_64", "appimage"};
    struct Case {
        const char* templ;
        const char* url;
    } cases[] = {
        {"https://s/updates/{{target}}-{{arch}}.json", "https://s/updates/linux-x86_64.json"},
        {"https://s/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d.json", "https://s/linux-x86_64.json"},
        {"https://s/u?v={{current_version}}&b={{bundle_type}}", "https://s/u?v=1.2.1%2Bb%207&b=appimage"},
        {"https://s/u/%7B%7Bcurrent_version%7D%7D", "https://s/u/1.2.1%2Bb%207"},
        {"https://s/{{unknown}}/{{target}/{target}}", "https://s/{{unknown}}/{{target}/{target}}"},
        {"https://s/{{{target}}}", "https://s/{linux}"},
    };
    // Placeholders are found plain or percent-encoded, with hex in either case (%7B or %7b).
    // Unknown names and unbalanced braces stay as written. In "{{{target}}}" the inner
    // "{{target}}" is replaced and the outer braces stay, giving "{linux}".
    for (const auto& c : cases) EXPECT_EQ(shell::fill_endpoint(c.templ, v), c.url) << c.templ;
    // Joins target and arch with a hyphen, the same form as the keys of a manifest's platforms
    // object.
    EXPECT_EQ(shell::platform_key(v), "linux-x86_64");
#if defined(__x86_64__)
    // Only on an x86_64 build is the running architecture known here.
    EXPECT_EQ(shell::running_endpoint_values("1.2.1").arch, "x86_64");
#endif
}

TEST(UpdaterManifest, OffersOnlyAHigherVersionWithADownloadForThisPlatform) {
    auto current = shell::SemVer::parse("1.2.1");
    // Serialises the JSON and reads it as this platform, linux-x86_64, on version 1.2.1.
    auto read = [&](const json& m) { return shell::read_manifest(m.dump(), current, "linux-x86_64"); };
    // The notes are not ASCII, so the test also shows that the text passes through unchanged.
    json top = {{"version", "1.3.0"}, {"notes", "Новое"}, {"pub_date", "2026-12-01T10:00:00Z"},
                {"url", "https://s/top"}, {"signature", "sig-top"}};
    auto offer = read(top);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.3.0");
    EXPECT_EQ(offer->notes, "Новое");
    EXPECT_EQ(offer->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(offer->url, "https://s/top");
    EXPECT_EQ(offer->signature, "sig-top");

    json platforms = {{"version", "1.2.2"},
                      {"platforms",
                       {{"windows-x86_64", {{"url", "https://s/win"}, {"signature", "sig-win"}}},
                        {"linux-x86_64", {{"url", "https://s/linux"}, {"signature", "sig-linux"}}}}}};
    offer = read(platforms);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->url, "https://s/linux");
    EXPECT_EQ(offer->signature, "sig-linux");
    // A manifest without "notes" gives nullopt, not an empty string.
    EXPECT_EQ(offer->notes, std::nullopt);

    json both = top;
    both["platforms"] = platforms["platforms"];
    EXPECT_EQ(read(both)->url, "https://s/linux");  // the platform's own entry wins
    json elsewhere = top;
    elsewhere["platforms"] = {{"darwin-aarch64", {{"url", "https://s/mac"}, {"signature", "s"}}}};
    // A platforms object without this platform falls back to the top-level url and signature.
    EXPECT_EQ(read(elsewhere)->url, "https://s/top");
    json null_notes = top;
    null_notes["notes"] = nullptr;
    // A JSON null for notes reads as absent, unlike a wrong type, which fails in the next test.
    EXPECT_EQ(read(null_notes)->notes, std::nullopt);

    // 1.2.1-rc.9 is a pre-release of the current version, so it counts as lower.
    for (const char* same_or_lower : {"1.2.1", "1.2.0", "1.2.1-rc.9", "0.99.0"}) {
        json m = {{"version", same_or_lower}};  // needs no download then
        EXPECT_EQ(read(m), std::nullopt) << same_or_lower;
    }
}

TEST(UpdaterManifest, UnreadableManifestsFail) {
    auto current = shell::SemVer::parse("1.2.1");
    // 200000 nested arrays. They must end in the same UpdaterError as a top-level array, not in a
    // crash.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        std::string body;
        const char* error;
    } cases[] = {
        {"", "not JSON"},
        {"{\"version\": \"1.3.0\"", "not JSON"},
        {"<html>maintenance</html>", "not JSON"},
        {"[\"1.3.0\"]", "not a JSON object"},
        {deep, "not a JSON object"},
        {R"({"notes": "x"})", "names no \"version\""},
        {R"({"version": 130})", "names no \"version\""},
        {R"({"version": "v1.3.0", "url": "https://s/x", "signature": "s"})", "version is not valid"},
        {R"({"version": "1.3.0"})", "no download for linux-x86_64"},
        {R"({"version": "1.3.0", "url": "https://s/x"})", "no download for linux-x86_64"},
        {R"({"version": "1.3.0", "url": 5, "signature": "s"})", "no download for linux-x86_64"},
        {R"({"version": "1.3.0", "platforms": {"linux-x86_64": "https://s/x"}})", "no download for linux-x86_64"},
        {R"({"version": "1.3.0", "notes": ["a"], "url": "https://s/x", "signature": "s"})", "\"notes\" is not a text"},
        {R"({"version": "1.3.0", "pub_date": 5, "url": "https://s/x", "signature": "s"})", "\"pub_date\" is not a text"},
    };
    // Only the first 60 characters go into the trace, so the deep case does not flood the output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        // Among the cases, a leading "v" makes the version invalid. A url without a signature, a
        // url that is not a string, or a platform entry that is a bare string all count as no
        // download. A notes or pub_date of the wrong type is an error of its own.
        EXPECT_THAT([&] { shell::read_manifest(c.body, current, "linux-x86_64"); },
                    testing::ThrowsMessage<UpdaterError>(testing::HasSubstr(c.error)));
    }
}

// The constructor checks its settings before any network use. Every endpoint must be https, even
// one bad endpoint among good ones. An empty or cut public key, or a version like "1.2" without a
// patch number, gives "settings cannot be used".
TEST(UpdaterBuild, RefusesSettingsItCannotUse) {
    MinisignKey& key = support::update_keys().key;
    struct Case {
        std::vector<std::string> endpoints;
        std::string pubkey;
        std::string version;
        const char* error;
    } cases[] = {
        {{}, key.public_key(), "1.2.1", "no update endpoint is configured"},
        {{"http://127.0.0.1/updates/{{target}}-{{arch}}.json"}, key.public_key(), "1.2.1", "not an https URL"},
        {{"ftp://127.0.0.1/x.json"}, key.public_key(), "1.2.1", "not an https URL"},
        {{"updates/{{target}}-{{arch}}.json"}, key.public_key(), "1.2.1", "not an https URL"},
        {{"https://"}, key.public_key(), "1.2.1", "not an https URL"},
        {{"https://:443/x.json"}, key.public_key(), "1.2.1", "not an https URL"},
        {{"https://127.0.0.1/a.json", "http://127.0.0.1/b.json"}, key.public_key(), "1.2.1", "not an https URL"},
        {{"https://127.0.0.1/a.json"}, "", "1.2.1", "settings cannot be used"},
        {{"https://127.0.0.1/a.json"}, key.public_key().substr(4), "1.2.1", "settings cannot be used"},
        {{"https://127.0.0.1/a.json"}, key.public_key(), "1.2", "settings cannot be used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_THAT([&] { shell::Updater(shell::UpdaterSettings{c.endpoints, c.pubkey}, c.version); },
                    testing::ThrowsMessage<UpdaterError>(testing::HasSubstr(c.error)));
    }
    // The scheme is matched without regard to case. Port 1 is accepted because building an Updater
    // does not connect.
    EXPECT_NO_THROW(shell::Updater(shell::UpdaterSettings{{"HTTPS://127.0.0.1:1/u/{{target}}.json"}, key.public_key()},
                                   "1.2.1"));
}

// ----- against the update server ----------------------------------------------------------

class UpdaterServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The authority reaches the updater the way the machine's own trust store would.
        cert_file_.emplace("SSL_CERT_FILE", ca_->certificate().c_str());
        cert_dir_.emplace("SSL_CERT_DIR", dir_.path().c_str());
        // The install target starts as "old program", so each test can show whether a failed
        // update left it untouched.
        support::write_file(app_, "old program");
    }

    // By default the updater asks the test server, runs as 1.2.1 so that a 1.3.0 release is an
    // offer, and installs into app_, a file in the test directory.
    shell::Updater updater(std::vector<std::string> endpoints = {}) {
        if (endpoints.empty()) endpoints = {server_.endpoint()};
        shell::Updater u(shell::UpdaterSettings{endpoints, key_->public_key()}, "1.2.1");
        u.set_install_path(app_);
        // Returned by value; install takes an Updater by value, so callers pass it straight in or
        // move it.
        return u;
    }

    // One entry per progress callback: the bytes in that chunk, and the total when the server sent
    // a length.
    struct Chunk {
        std::size_t length;
        std::optional<std::uint64_t> total;
    };
    struct Download {
        std::vector<Chunk> chunks;
        bool finished = false;
        std::optional<std::string> error;
        // For a download that came in whole, the sum equals the file's size.
        std::uint64_t sum() const {
            std::uint64_t s = 0;
            for (const auto& c : chunks) s += c.length;
            return s;
        }
    };
    // Checks, then downloads and installs the offer.
    Download install(shell::Updater u) {
        Download d;
        try {
            auto offer = u.check();
            // A missing offer becomes an UpdaterError, so it lands in d.error like every other
            // failure and the caller only inspects the Download.
            if (!offer) throw UpdaterError("no offer");
            // Progress calls append a Chunk and the done call sets finished. Whatever has been
            // recorded is kept when a later step throws.
            u.download_and_install(
                *offer, [&](std::size_t n, std::optional<std::uint64_t> total) { d.chunks.push_back({n, total}); },
                [&] { d.finished = true; });
        } catch (const UpdaterError& e) {
            d.error = e.what();
        }
        return d;
    }
    // Only the program is in its directory: no temporary file stays behind.
    std::vector<std::string> directory() const {
        std::vector<std::string> names;
        // Lists only the top level of the test directory.
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
        return names;
    }
    // Publishes release 1.3.0 pointing at "new.AppImage", served as f describes with the given
    // bytes. Without a signature, key_ signs the bytes.
    void offer(const std::string& bytes, support::UpdateFile f = {}, std::string signature = "") {
        f.body = bytes;
        if (signature.empty()) signature = key_->sign(bytes);
        server_.manifest(support::UpdateServer::release("1.3.0", server_.file("new.AppImage", f), signature));
    }

    // Members are built in declaration order: ca_ before server_, which is built from it, and dir_
    // before app_, a path inside it.
    support::TestCa* ca_ = &support::update_keys().ca;
    MinisignKey* key_ = &support::update_keys().key;
    MinisignKey* other_ = &support::update_keys().other;
    support::UpdateServer server_{*ca_};
    support::TempDir dir_{"velmora-appdir"};
    std::filesystem::path app_ = dir_ / "Velmora.AppImage";
    // Held as optionals so SetUp and each test can set them anew with emplace.
    std::optional<support::EnvVar> cert_file_, cert_dir_;  // put back after the test
};

TEST_F(UpdaterServer, CheckRequestAndItsAnswers) {
    // With no update on offer, check returns nullopt after exactly one manifest request, whose
    // headers are then inspected.
    server_.no_update();
    EXPECT_EQ(updater().check(), std::nullopt);
    auto reqs = server_.manifest_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    // The User-Agent takes a name/version form, and it is the same string the download request
    // sends.
    EXPECT_THAT(reqs[0].header("User-Agent"), testing::MatchesRegex("[A-Za-z-]+/[0-9.]+"));
    EXPECT_EQ(reqs[0].header("User-Agent"), shell::updater_user_agent());

    server_.manifest({{"version", "1.2.1"}});
    EXPECT_EQ(updater().check(), std::nullopt);
    server_.manifest({{"version", "1.0.0"}});
    EXPECT_EQ(updater().check(), std::nullopt);
    // The release names an address nobody listens on. check still succeeds, since it does not
    // fetch the download.
    server_.manifest(support::UpdateServer::release("1.2.2", "https://127.0.0.1:1/x", "s", std::nullopt));
    auto offer = updater().check();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.2.2");
    EXPECT_EQ(offer->notes, std::nullopt);

    struct Case {
        std::string body;
        int status;
        const char* error;
    } failures[] = {
        {"oops", 500, "the update server answered with status: 500 Internal Server Error"},
        {"", 404, "the update server answered with status: 404 Not Found"},
        {"{\"version\":", 200, "the update manifest is not JSON"},
        {std::string(shell::kMaxManifestBytes + 1, ' '), 200, "larger than"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.error);
        server_.manifest_text(f.body, f.status);
        EXPECT_THAT([&] { updater().check(); }, testing::ThrowsMessage<UpdaterError>(testing::HasSubstr(f.error)));
    }
}

TEST_F(UpdaterServer, EndpointsAreTriedInOrderAndTheLastFailureIsReported) {
    server_.no_update();
    // ClosedPort gives a port with no listener, so a connection to it fails at once.
    support::ClosedPort port;
    std::string closed = "https://127.0.0.1:" + std::to_string(port.port()) + "/u.json";
    // The closed endpoint fails and the next one answers, so the check succeeds. With only the
    // closed endpoint, its fetch failure is reported.
    EXPECT_EQ(updater({closed, server_.endpoint()}).check(), std::nullopt);
    EXPECT_THAT([&] { updater({closed}).check(); },
                testing::ThrowsMessage<UpdaterError>(testing::HasSubstr("the update manifest cannot be fetched: ")));
}

TEST_F(UpdaterServer, OnlyTheTrustedAuthorityIsAccepted) {
    // A second authority, unknown to the server. Trusting it alone makes the server's certificate
    // fail verification.
    support::TestCa stranger;
    support::write_file(dir_ / "stranger.pem", stranger.certificate_pem());
    cert_file_.emplace("SSL_CERT_FILE", (dir_ / "stranger.pem").c_str());
    EXPECT_THAT([&] { updater().check(); },
                testing::ThrowsMessage<UpdaterError>(testing::HasSubstr("the update manifest cannot be fetched: ")));
}

// Other threads read the environment at any time, so a check only reads it.
TEST_F(UpdaterServer, TheTrustStoreVariablesAreReadAndNeverWritten) {
    // nullptr unsets the variable. The check fails at connect anyway; what matters is the
    // environment it leaves behind.
    cert_file_.emplace("SSL_CERT_FILE", nullptr);
    cert_dir_.emplace("SSL_CERT_DIR", "/somewhere/else");
    support::ClosedPort port;
    std::string closed = "https://127.0.0.1:" + std::to_string(port.port()) + "/u.json";
    EXPECT_THROW(updater({closed}).check(), UpdaterError);
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
    EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/somewhere/else");
    cert_dir_.emplace("SSL_CERT_DIR", nullptr);
    EXPECT_THROW(updater({closed}).check(), UpdaterError);
    EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
    // With both variables unset, trust_paths gives the system bundle file and certificate
    // directory.
    EXPECT_EQ(shell::trust_paths().file, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(shell::trust_paths().dir, "/etc/ssl/certs");

    // The authority that the variable names is the one trusted, with the environment as it was.
    cert_file_.emplace("SSL_CERT_FILE", ca_->certificate().c_str());
    server_.no_update();
    EXPECT_EQ(updater().check(), std::nullopt);
    // After a successful check, the variables hold what the test set, unchanged.
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), ca_->certificate().c_str());
    EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
}

// Each case starts from "old program" with mode 0750 and installs the same bytes. Only the serving
// pattern and the signature format differ.
TEST_F(UpdaterServer, GoodDownloadsReplaceTheFileAtomically) {
    const std::string bytes = "#!/bin/sh\necho new\n" + std::string(300000, 'n');
    struct Case {
        const char* name;
        support::UpdateFile file;
        MinisignKey::Format format;
        bool has_length;
    } cases[] = {
        {"at once, with length", {}, MinisignKey::Format::Prehashed, true},
        {"trickled, with length", {.piece = 65536, .pause = 20ms}, MinisignKey::Format::Prehashed, true},
        {"chunked, no length", {.content_length = false, .piece = 50000, .pause = 20ms}, MinisignKey::Format::Prehashed,
         false},
        {"legacy signature", {}, MinisignKey::Format::Legacy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(app_, "old program");
        // 0750 is not a common default, so finding it on the new file shows that the mode was
        // copied from the old one.
        chmod(app_.c_str(), 0750);
        offer(bytes, c.file, key_->sign(bytes, c.format));
        Download d = install(updater());
        ASSERT_EQ(d.error, std::nullopt);
        EXPECT_TRUE(d.finished);
        EXPECT_EQ(support::read_file(app_), bytes);
        struct stat st {};
        stat(app_.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0750u);  // the old file's mode, still executable
        // Progress reports add up to the file's size exactly.
        EXPECT_EQ(d.sum(), bytes.size());
        // Pieces sent apart arrive apart (a busy machine may still join two of them).
        if (c.file.piece) EXPECT_GE(d.chunks.size(), 2u);
        for (const auto& ch : d.chunks) {
            EXPECT_GT(ch.length, 0u);
            // The total is given only when the server sent Content-Length. The chunked case sends
            // none, so every chunk carries nullopt.
            EXPECT_EQ(ch.total, c.has_length ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
        }
        // The only entry left is the program, so no temporary file remains after a good install.
        EXPECT_THAT(directory(), testing::ElementsAre("Velmora.AppImage"));
        auto reqs = server_.file_requests("new.AppImage");
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().header("Accept"), "application/octet-stream");
        EXPECT_EQ(reqs.back().header("User-Agent"), shell::updater_user_agent());
    }
}

TEST_F(UpdaterServer, RedirectsAreFollowedOverHttpsOnly) {
    const std::string bytes = "new program";
    // The first case redirects to another file on the same https server, which is followed.
    std::string real = server_.file("real.AppImage", {.body = bytes});
    server_.manifest(support::UpdateServer::release("1.3.0", server_.redirect("moved", real), key_->sign(bytes)));
    Download d = install(updater());
    EXPECT_EQ(d.error, std::nullopt);
    EXPECT_EQ(support::read_file(app_), bytes);

    support::write_file(app_, "old program");
    support::HttpServer plain;
    plain.get("/x", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "application/x"); });
    plain.start();
    // A redirect to plain HTTP is refused before any request reaches the plain server.
    server_.manifest(
        support::UpdateServer::release("1.3.0", server_.redirect("to-http", plain.url("/x")), key_->sign(bytes)));
    d = install(updater());
    ASSERT_TRUE(d.error);
    EXPECT_THAT(*d.error, testing::HasSubstr("the update cannot be downloaded: "));
    EXPECT_TRUE(plain.requests().empty());
    // An http download address in the manifest itself is refused with its own message, again
    // without any request to the plain server.
    server_.manifest(support::UpdateServer::release("1.3.0", plain.url("/x"), key_->sign(bytes)));
    d = install(updater());
    ASSERT_TRUE(d.error);
    EXPECT_THAT(*d.error, testing::HasSubstr("download address is not https"));
    EXPECT_TRUE(plain.requests().empty());
    // After both refusals, the old program is in place and no temporary file remains.
    EXPECT_EQ(support::read_file(app_), "old program");
    EXPECT_THAT(directory(), testing::ElementsAre("Velmora.AppImage"));
}

TEST_F(UpdaterServer, FailedDownloadsInstallNothingAndLeaveNoTemporaryFile) {
    const std::string bytes = "#!/bin/sh\necho new\n" + std::string(200000, 'n');
    std::string tampered = bytes;
    tampered[100] = 'X';
    struct Case {
        const char* name;
        support::UpdateFile file;
        std::string signature;
        const char* error;
        // chunks_seen tells whether progress began. HTTP errors and an unreadable signature fail
        // before any body arrives; a wrong key, tampering or a cut connection fail after some
        // chunks.
        bool chunks_seen;
    } cases[] = {
        {"404", {.status = 404}, key_->sign(bytes), "Download request failed with status: 404 Not Found", false},
        {"503", {.status = 503}, key_->sign(bytes), "Download request failed with status: 503 Service Unavailable",
         false},
        {"another key", {}, other_->sign(bytes), "the update's signature is not valid: the signature was made with "
                                                 "another key", true},
        {"tampered", {.body = tampered}, key_->sign(bytes), "the update's signature is not valid: the signature "
                                                            "does not match the file", true},
        {"cut short", {.piece = 50000, .cut_after = 100000}, key_->sign(bytes), "the update cannot be downloaded: ",
         true},
        {"cut short, chunked", {.content_length = false, .piece = 50000, .cut_after = 100000}, key_->sign(bytes),
         "the update cannot be downloaded: ", true},
        {"garbage signature", {}, "bm90IGEgc2lnbmF0dXJl", "the update's signature cannot be read: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::UpdateFile f = c.file;
        // Cases without a body of their own serve the good bytes; "tampered" keeps its changed
        // copy.
        if (f.body.empty()) f.body = bytes;
        server_.manifest(support::UpdateServer::release("1.3.0", server_.file("new.AppImage", f), c.signature));
        Download d = install(updater());
        ASSERT_TRUE(d.error);
        EXPECT_THAT(*d.error, testing::HasSubstr(c.error));
        EXPECT_EQ(!d.chunks.empty(), c.chunks_seen);
        // The signature is checked only after the whole file has arrived, so the done callback has
        // run even though nothing is installed.
        if (std::string(c.name) == "tampered") {
            EXPECT_EQ(d.sum(), bytes.size());  // every chunk was announced before the check refused it
            EXPECT_TRUE(d.finished);
        }
        // Every failure leaves the old program and no temporary file.
        EXPECT_EQ(support::read_file(app_), "old program");
        EXPECT_THAT(directory(), testing::ElementsAre("Velmora.AppImage"));
    }
}

// APPIMAGE as the AppImage runtime or a launcher sets it: the file itself, or a link to it
// (~/bin/velmora -> ../Apps/Velmora.AppImage). The file is replaced where it lies, the link
// stays, and the new file takes the old one's permission bits but never setuid or setgid.
TEST_F(UpdaterServer, TheFileAnAppImageLinkNamesIsReplacedWithItsModeLessSetuidAndSetgid) {
    const std::string bytes = "#!/bin/sh\necho new\n";
    std::filesystem::create_directory(dir_ / "bin");
    struct Case {
        const char* name;
        mode_t mode;
        // Listed from APPIMAGE's end. The loop below builds them in reverse, so each link points
        // at the one after it.
        std::vector<std::string> links;  // APPIMAGE names the first; each leads to the next, the last to the file
        mode_t want;
    } cases[] = {
        {"read-only for all", 0555, {}, 0555},
        {"owner only", 0700, {}, 0700},
        {"setuid", 04755, {}, 0755},
        {"setgid", 02750, {}, 0750},
        {"both, read-only", 06555, {}, 0555},
        {"through a relative link", 0755, {"bin/velmora"}, 0755},
        {"through two links, setuid", 04555, {"bin/velmora", "bin/velmora-current"}, 0555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(app_, "old program");
        // chmod sets setuid and setgid too, since the test file belongs to the user running it.
        chmod(app_.c_str(), c.mode);
        std::filesystem::path named = app_;
        for (auto it = c.links.rbegin(); it != c.links.rend(); ++it) {
            std::filesystem::path link = dir_ / *it;
            std::filesystem::remove(link);
            // Links are relative to their own directory; bin/velmora pointing at the program
            // becomes ../Velmora.AppImage.
            std::filesystem::create_symlink(std::filesystem::relative(named, link.parent_path()), link);
            named = link;
        }
        // No install path is set, so the updater takes its target from APPIMAGE.
        support::EnvVar appimage("APPIMAGE", named.c_str());
        offer(bytes);
        shell::Updater u(shell::UpdaterSettings{{server_.endpoint()}, key_->public_key()}, "1.2.1");
        Download d = install(std::move(u));
        ASSERT_EQ(d.error, std::nullopt);
        EXPECT_EQ(support::read_file(app_), bytes);
        struct stat st {};
        // lstat on the real path shows a regular file was put there, not a link.
        ASSERT_EQ(lstat(app_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Setuid (04000) and setgid (02000) are cleared and the other bits kept: 04755 becomes
        // 0755 and 06555 becomes 0555.
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
        for (const auto& link : c.links) EXPECT_TRUE(std::filesystem::is_symlink(dir_ / link)) << link;
        // The name in APPIMAGE still resolves to the replaced file.
        EXPECT_EQ(std::filesystem::canonical(named), std::filesystem::canonical(app_));
        std::vector<std::string> want = {"Velmora.AppImage", "bin"};
        std::vector<std::string> got = directory();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        // bin holds exactly the links, so nothing was written beside them.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "bin"), {}), c.links.size());
        // The links are removed so the next case starts with an empty bin.
        for (const auto& link : c.links) std::filesystem::remove(dir_ / link);
    }

    // A link that leads nowhere names no AppImage to replace: nothing is fetched or written.
    std::filesystem::create_symlink("../Gone.AppImage", dir_ / "bin" / "velmora");
    support::EnvVar appimage("APPIMAGE", (dir_ / "bin" / "velmora").c_str());
    // Counted before the install, so the check below shows no further request for the file.
    const std::size_t downloads = server_.file_requests("new.AppImage").size();
    Download d = install(shell::Updater(shell::UpdaterSettings{{server_.endpoint()}, key_->public_key()}, "1.2.1"));
    ASSERT_TRUE(d.error);
    EXPECT_THAT(*d.error, testing::HasSubstr("leads to no file"));
    EXPECT_EQ(server_.file_requests("new.AppImage").size(), downloads);
    // bin still holds only the dangling link; nothing was created where it points.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "bin"), {}), 1);
}

// An empty APPIMAGE names no file: the update is for the executable, not a bundle.
TEST_F(UpdaterServer, AnEmptyAppImageVariableIsNoAppImage) {
    support::EnvVar appimage("APPIMAGE", "");
    server_.no_update();
    shell::Updater u(shell::UpdaterSettings{{server_.url("/updates/{{bundle_type}}.json")}, key_->public_key()},
                     "1.2.1");
    // With APPIMAGE empty, the install path is the running executable that /proc/self/exe names.
    EXPECT_EQ(u.install_path(), std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_THROW(u.check(), UpdaterError);  // 404: only the path matters here
    auto reqs = server_.http().requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The bundle type is "unknown" here, which shows up in the requested path.
    EXPECT_EQ(reqs[0].path, "/updates/unknown.json");
}

TEST_F(UpdaterServer, ADirectoryThatCannotBeWrittenFailsBeforeTheDownload) {
    offer("new");
    auto u = updater();
    // The directory does not exist, so nothing can be saved beside the target.
    u.set_install_path(dir_ / "missing" / "Velmora.AppImage");
    Download d = install(std::move(u));
    ASSERT_TRUE(d.error);
    EXPECT_THAT(*d.error, testing::HasSubstr("the update cannot be saved beside "));
    // The failure comes before any request for the file.
    EXPECT_TRUE(server_.file_requests("new.AppImage").empty());
}

TEST(UpdateHttp, ContentLengthAndReasons) {
    EXPECT_EQ(shell::update_http::parse_content_length("0"), 0u);
    // The largest 64-bit value is accepted. One more, 18446744073709551616, overflows and gives
    // nullopt.
    EXPECT_EQ(shell::update_http::parse_content_length("18446744073709551615"), UINT64_MAX);
    // Only plain decimal digits are accepted: signs, surrounding spaces, exponents, hex and empty
    // text are all refused.
    for (const char* bad : {"", "-1", "1e3", "12 ", " 12", "0x10", "18446744073709551616", "abc"})
        EXPECT_EQ(shell::update_http::parse_content_length(bad), std::nullopt) << bad;
    EXPECT_EQ(shell::update_http::standard_reason(404), "Not Found");
    // A status with no reason text prints just its code.
    EXPECT_EQ((shell::update_http::Status{599, ""}).text(), "599");
}

}  // namespace
