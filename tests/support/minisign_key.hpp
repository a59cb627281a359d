#pragma once
// A minisign key pair made with the real `minisign` tool for one test, and signatures made
// with it, in the forms the updater's settings and manifest carry them.
//
//   support::MinisignKey key;
//   settings.pubkey = key.public_key();            // Base64 of the public-key file
//   manifest["signature"] = key.sign(bytes);       // Base64 of the .minisig file
#include <filesystem>
#include <mutex>
#include <string>

#include "support/temp_dir.hpp"

namespace support {

std::string base64(const std::string& bytes);

class MinisignKey {
public:
    enum class Format { Prehashed, Legacy };  // "ED" (the tool's default) or "Ed" (-l)

    MinisignKey();  // without a password
    MinisignKey(const MinisignKey&) = delete;
    MinisignKey& operator=(const MinisignKey&) = delete;

    // The Base64 text of the public-key file (152 characters).
    std::string public_key() const;
    // The public-key file's text itself.
    std::string public_key_file() const;

    // The .minisig text for these bytes, and its Base64 (what a manifest's "signature" holds).
    std::string signature_file(const std::string& data, Format format = Format::Prehashed,
                               const std::string& trusted_comment = "") const;
    std::string sign(const std::string& data, Format format = Format::Prehashed,
                     const std::string& trusted_comment = "") const;
    // The .minisig text for a file already on disk, which need not pass through this process.
    std::string signature_of_file(const std::filesystem::path& file, Format format = Format::Prehashed) const;

private:
    std::string signature_of(const std::filesystem::path& file, const std::filesystem::path& out, Format format,
                             const std::string& trusted_comment) const;

    TempDir dir_{"velmora-minisign"};
    mutable std::mutex mutex_;
    mutable int count_ = 0;
};

}  // namespace support
