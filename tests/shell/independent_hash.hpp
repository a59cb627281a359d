#pragma once
// Script hashes computed by the openssl and base64 programs, not by our code, so that a test
// compares the table against an outside reckoning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/process.hpp"
#include "support/temp_dir.hpp"

namespace shell_test {

inline std::string openssl_hash_of_file(const std::filesystem::path& file) {
    auto run = engine::run_captured("/bin/sh", {"-c", "openssl dgst -sha256 -binary \"$1\" | base64 -w0", "sh", file.string()});
    EXPECT_TRUE(run && run->exited_zero()) << file;
    return run ? "'sha256-" + run->out + "'" : std::string();
}

inline std::string openssl_hash(const std::string& bytes) {
    support::TempDir dir("velmora-hash");
    support::write_file(dir / "script", bytes);
    return openssl_hash_of_file(dir / "script");
}

}  // namespace shell_test
