/*
 * Serves look-ups into the embedded page table. get scans the entries in order for the key and
 * decodes its Brotli stream into a fresh string on each call; it refuses streams that would exceed
 * 256 MiB, that are cut short, or that carry trailing bytes. hash_sources joins the table-wide
 * script hashes with those listed for one key.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace shell {
namespace {

// No page file comes near this; a stream that claims more is not one of ours.
constexpr size_t k_max_file_size = size_t{256} << 20;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::string> decompress(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    const auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
    size_t avail_in = stored.size();
    // The first guess is four times the stored size, held between 4 KiB and the cap. A 100-byte
    // stream starts with 4096 bytes; a 10 MB one starts with 40 MB.
    std::string out(std::clamp<size_t>(stored.size() * 4, 4096, k_max_file_size), '\0');
    size_t produced = 0;
    for (;;) {
        auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
        size_t avail_out = out.size() - produced;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what remains after this call, so produced counts every byte written across
        // all rounds.
        produced = out.size() - avail_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
            out.resize(produced);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // Growing keeps the bytes already written, and the next round resumes at produced;
            // once the buffer is at the cap, the stream is refused.
            if (out.size() >= k_max_file_size) return std::nullopt;
            out.resize(std::min(out.size() * 2, k_max_file_size));
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream is cut short
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
    // The first entry with the key wins; a later duplicate is never read.
    for (const auto& entry : entries)
        if (entry.key == key) return decompress(entry.stored);
    return std::nullopt;
}

std::vector<std::string_view> AssetTable::hash_sources(std::string_view key) const {
    std::vector<std::string_view> sources(script_hashes.begin(), script_hashes.end());
    for (const auto& list : per_file_hashes)
        if (list.key == key) sources.insert(sources.end(), list.sources.begin(), list.sources.end());
    return sources;
}

}  // namespace shell
