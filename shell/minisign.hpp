#pragma once
// Verification of minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512.
//
// A public key is the Base64 text of a minisign public-key file (two lines: an untrusted
// comment, then the Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key). A
// signature is the text of a .minisig file (untrusted comment, the Base64 of the algorithm,
// the key id and the 64-byte signature, "trusted comment: …", and the Base64 of the global
// signature over the signature and the trusted comment), or the Base64 of that text.
// "Ed" signs the file itself; "ED" signs its BLAKE2b-512 digest, so a large file is hashed
// as a stream. Neither copies a file into the process's memory: Ed25519 needs the legacy
// form's message whole, and gets it through a read-only mapping of the file.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shell::minisign {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard Base64 (padding required, no white space); nothing when it is not.
std::optional<std::string> decode_base64(std::string_view text);

// Throw Error naming what is wrong.
PublicKey parse_public_key(std::string_view base64_of_file);
Signature parse_signature(std::string_view text_or_base64);

// The key id as minisign shows it: upper-case hex of the id read as a little-endian number,
// with no leading zeros.
std::string key_id_text(const KeyId& id);

// Throw Error unless the signature is by this key, matches the data and carries a valid
// global signature over its trusted comment.
void verify(const PublicKey& key, const Signature& sig, std::string_view data);
// The same over the file behind the descriptor, from offset 0 to its end (a regular file:
// the legacy form maps it, and the file must not shrink while it is checked).
void verify_fd(const PublicKey& key, const Signature& sig, int fd);

}  // namespace shell::minisign
