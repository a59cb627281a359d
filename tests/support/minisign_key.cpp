/*
 * Makes a key pair and signatures by running the minisign tool in a temporary directory, and
 * Base64-encodes the tool's files with OpenSSL. The constructor generates keys again until the
 * public-key file has the length the settings expect. Each signature writes its input or its
 * output under a new numbered name, and the number is taken under a mutex, so calls from several
 * threads never share a file.
 */
#include "support/minisign_key.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "engine/process.hpp"

namespace support {
namespace {

// A failed start or a nonzero exit throws with the tool's stdout and stderr joined, or with "not
// started".
void run_minisign(const std::vector<std::string>& args) {
    auto run = engine::run_captured("minisign", args);
    if (!run || !run->exited_zero())
        throw std::runtime_error("minisign failed: " + (run ? run->out + run->err : std::string("not started")));
}

}  // namespace

std::string base64(const std::string& bytes) {
    // Every 3 input bytes become 4 characters, rounded up, plus 1 for the NUL that EVP_EncodeBlock
    // writes. For example, 114 bytes need 4*38 = 152 characters. The string is then cut to the
    // returned length, which excludes the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

MinisignKey::MinisignKey() {
    // The tool names the key id in the public-key file's comment line without its leading
    // zeros, so about one key in a hundred makes a file shorter than the configured form of
    // 152 Base64 characters. Such a key is made again, so every run tests that form.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // -f overwrites the files of the previous attempt, and -W leaves the secret key without a
        // password.
        run_minisign({"-G", "-f", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
        if (public_key().size() == 152) return;
    }
    throw std::runtime_error("minisign made no key whose public-key file has the configured length");
}

std::string MinisignKey::public_key_file() const { return read_file(dir_ / "key.pub"); }

std::string MinisignKey::public_key() const { return base64(public_key_file()); }

std::string MinisignKey::signature_file(const std::string& data, Format format,
                                        const std::string& trusted_comment) const {
    std::filesystem::path file;
    {
        std::lock_guard lock(mutex_);
        file = dir_ / ("data" + std::to_string(count_++));
    }
    write_file(file, data);
    return signature_of(file, file.string() + ".minisig", format, trusted_comment);
}

std::string MinisignKey::signature_of_file(const std::filesystem::path& file, Format format) const {
    std::filesystem::path out;
    {
        std::lock_guard lock(mutex_);
        out = dir_ / ("file" + std::to_string(count_++) + ".minisig");
    }
    return signature_of(file, out, format, "");
}

std::string MinisignKey::signature_of(const std::filesystem::path& file, const std::filesystem::path& out,
                                      Format format, const std::string& trusted_comment) const {
    std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x", out.string()};
    // -t is passed only for a non-empty comment.
    if (format == Format::Legacy) args.push_back("-l");
    if (!trusted_comment.empty()) {
        args.push_back("-t");
        args.push_back(trusted_comment);
    }
    run_minisign(args);
    return read_file(out);
}

std::string MinisignKey::sign(const std::string& data, Format format, const std::string& trusted_comment) const {
    return base64(signature_file(data, format, trusted_comment));
}

}  // namespace support
