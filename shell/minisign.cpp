/*
 * Parses minisign public keys and signatures and checks bytes against them with Ed25519 through
 * OpenSSL. Both parsers split a small text into lines and decode its Base64 lines to fixed
 * lengths, copying the key id, key and signatures into fixed arrays. Each check compares key ids
 * first, then the file signature, then the global signature over the file signature and trusted
 * comment. The file signature covers the bytes themselves for the "Ed" form or their BLAKE2b-512
 * digest for the prehashed "ED" form. verify_fd maps a file whole for the first form and streams
 * it in blocks for the second.
 */
#include "shell/minisign.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The lines of a small text file; a final line feed ends the last line, CR LF counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Example: "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line, so a blank
    // final line counts toward the line totals the parsers demand.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    // Reads exactly N bytes; callers pass slices of a string whose length decode_line has already
    // checked.
    std::memcpy(out.data(), from.data(), N);
}

// Rejects both bad Base64 and a decoded length other than size, so the fixed-offset slices taken
// later never run past the end.
std::string decode_line(std::string_view line, std::size_t size, const char* what) {
    auto bytes = decode_base64(line);
    if (!bytes) throw Error(std::string(what) + " is not Base64");
    if (bytes->size() != size) throw Error(std::string(what) + " has the wrong length");
    return *bytes;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // A null key or context is reported as OpenSSL lacking Ed25519; Ed25519 takes no digest type
    // and signs the whole message in one pass.
    if (!pkey || !ctx) throw Error("the signature cannot be checked: OpenSSL has no Ed25519");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw Error("the signature cannot be checked: OpenSSL refused the key");
    // Any result other than 1, whether a mismatch or an internal failure, counts as not verified.
    return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Reads the whole descriptor from offset 0, handing it over in blocks.
template <class Sink>
void read_all(int fd, Sink&& sink) {
    std::vector<char> block(1 << 16);
    off_t offset = 0;
    while (true) {
        // pread reads at its own offset, so the descriptor's file position is neither used nor
        // moved; an interrupted read is retried, and zero ends the loop at end of file.
        ssize_t n = pread(fd, block.data(), block.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::string("the file cannot be read: ") + std::strerror(errno));
        if (n == 0) return;
        sink(std::string_view(block.data(), static_cast<std::size_t>(n)));
        offset += n;
    }
}

// The whole file behind a descriptor, mapped read-only; an empty file maps to no bytes.
class ReadOnlyMapping {
public:
    explicit ReadOnlyMapping(int fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw Error(std::string("the file cannot be read: ") + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw Error("the file cannot be read: it is not a regular file");
        // An empty file leaves data_ null and bytes() gives an empty view, since mmap refuses a
        // zero length.
        if (st.st_size <= 0) return;
        // Only where off_t is wider than size_t, as on a 32-bit build with large-file offsets, can
        // the size fail to fit.
        if constexpr (sizeof(off_t) > sizeof(std::size_t)) {
            if (static_cast<std::uintmax_t>(st.st_size) > SIZE_MAX) throw Error("the file is too large to be checked");
        }
        size_ = static_cast<std::size_t>(st.st_size);
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) throw Error(std::string("the file cannot be read: ") + std::strerror(errno));
        data_ = p;
        // Read once from start to end: let the kernel read ahead and drop pages behind.
        madvise(data_, size_, MADV_SEQUENTIAL);
    }
    ~ReadOnlyMapping() {
        if (data_) munmap(data_, size_);
    }
    ReadOnlyMapping(const ReadOnlyMapping&) = delete;
    ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;

    std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

void check_key_id(const PublicKey& key, const Signature& sig) {
    if (sig.key_id != key.key_id)
        throw Error("the signature was made with another key (key id " + key_id_text(sig.key_id) + ", expected " +
                    key_id_text(key.key_id) + ")");
}

void check_global(const PublicKey& key, const Signature& sig) {
    // The 64 file-signature bytes followed by the trusted comment, so a changed comment fails this
    // check.
    std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_part += sig.trusted_comment;
    if (!ed25519_verify(key, sig.global_signature.data(), signed_part))
        throw Error("the trusted comment's signature is invalid");
}

void check_file_signature(const PublicKey& key, const Signature& sig, std::string_view message) {
    if (!ed25519_verify(key, sig.signature.data(), message)) throw Error("the signature does not match the file");
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // The length must be a positive multiple of four; pad counts one or two trailing '=' signs,
    // and only the characters before them are checked, so an '=' anywhere else is rejected.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - pad; ++i)
        if (!is_base64_char(text[i])) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock yields three bytes per group and ignores padding, so the pad bytes are cut
    // here: an eight-character text ending in one '=' gives six bytes, cut to five.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

PublicKey parse_public_key(std::string_view base64_of_file) {
    auto file = decode_base64(base64_of_file);
    if (!file) throw Error("the public key is not Base64");
    auto lines = split_lines(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        throw Error("the public key is not a minisign public-key file");
    // The key line is exactly 42 bytes: a two-byte algorithm tag, the 8-byte key id at offset 2
    // and the 32-byte key at offset 10.
    std::string raw = decode_line(lines[1], 42, "the public key line");
    if (raw.compare(0, 2, "Ed") != 0) throw Error("the public key is not an Ed25519 key");
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(raw).substr(10, 32));
    return key;
}

Signature parse_signature(std::string_view text_or_base64) {
    std::string text(text_or_base64);
    // Text that already begins with the untrusted-comment prefix is taken as is; anything else
    // must be the Base64 of the whole signature file.
    if (!text.starts_with(kUntrusted)) {
        auto decoded = decode_base64(text_or_base64);
        if (!decoded) throw Error("the signature is neither a minisign signature nor its Base64");
        text = std::move(*decoded);
    }
    auto lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        throw Error("the signature is not a minisign signature file");
    // The signature line is exactly 74 bytes: the algorithm tag, the 8-byte key id at offset 2 and
    // the 64-byte signature at offset 10. The tag "ED" marks a signature over the BLAKE2b-512
    // digest, and "Ed" one over the data itself.
    std::string raw = decode_line(lines[1], 74, "the signature line");
    Signature sig;
    if (raw.compare(0, 2, "ED") == 0) sig.prehashed = true;
    else if (raw.compare(0, 2, "Ed") != 0) throw Error("the signature's algorithm is not supported");
    copy_bytes(sig.key_id, std::string_view(raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(raw).substr(10, 64));
    // Kept as the text after its prefix, which is exactly what the global signature covers.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_bytes(sig.global_signature, decode_line(lines[3], 64, "the global signature"));
    return sig;
}

std::string key_id_text(const KeyId& id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Reads the id bytes from last to first as a little-endian number in upper-case hex; for
    // example, a first byte of 01 with the rest zero gives "0000000000000001", shown as "1".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        s += digits[*it >> 4];
        s += digits[*it & 15];
    }
    // The tool prints the id as a number, without leading zeros.
    std::size_t first = s.find_first_not_of('0');
    return first == std::string::npos ? "0" : s.substr(first);
}

void verify(const PublicKey& key, const Signature& sig, std::string_view data) {
    check_key_id(key, sig);
    if (sig.prehashed) {
        unsigned char digest[64];
        unsigned int len = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
            throw Error("the file cannot be hashed");
        check_file_signature(key, sig, std::string_view(reinterpret_cast<const char*>(digest), 64));
    } else {
        check_file_signature(key, sig, data);
    }
    check_global(key, sig);
}

void verify_fd(const PublicKey& key, const Signature& sig, int fd) {
    check_key_id(key, sig);
    if (!sig.prehashed) {
        // The legacy form signs the file itself, and Ed25519 takes its message whole: it is
        // read through a mapping of the file, whose pages the kernel can drop and read again,
        // instead of a copy that would grow the process by the file's size.
        ReadOnlyMapping whole(fd);
        check_file_signature(key, sig, whole.bytes());
        check_global(key, sig);
        return;
    }
    // The prehashed form streams the file through BLAKE2b-512 in 64 KiB blocks, so memory stays
    // fixed whatever the file's size.
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) throw Error("the file cannot be hashed");
    read_all(fd, [&](std::string_view block) {
        if (EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1) throw Error("the file cannot be hashed");
    });
    unsigned char digest[64];
    unsigned int len = 0;
    // Any length other than 64 fails, since the signature covers exactly the 64-byte digest.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 64) throw Error("the file cannot be hashed");
    check_file_signature(key, sig, std::string_view(reinterpret_cast<const char*>(digest), 64));
    check_global(key, sig);
}

}  // namespace shell::minisign
