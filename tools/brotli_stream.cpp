/*
 * Compresses one file's bytes into a single Brotli stream, choosing the encoder mode from the file
 * name's suffix. brotli_stream sizes its buffer by the encoder's worst-case bound, compresses in
 * one call at top quality and trims the buffer to the size the encoder reports.
 */
#include "tools/brotli_stream.hpp"

#include <brotli/encode.h>

#include <array>
#include <stdexcept>

namespace pack {
namespace {

bool has_suffix(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

BrotliEncoderMode mode_for(std::string_view name) {
    constexpr std::array<std::string_view, 10> text = {".html", ".htm", ".js",  ".mjs", ".css",
                                                       ".txt",  ".json", ".svg", ".xml", ".md"};
    constexpr std::array<std::string_view, 4> font = {".woff", ".woff2", ".ttf", ".otf"};
    for (auto s : text)
        if (has_suffix(name, s)) return BROTLI_MODE_TEXT;
    for (auto s : font)
        if (has_suffix(name, s)) return BROTLI_MODE_FONT;
    return BROTLI_MODE_GENERIC;
}

}  // namespace

std::string brotli_stream(std::string_view bytes, std::string_view file_name) {
    size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
    // A zero bound for non-empty input means no bound could be given, so that input is refused.
    // Empty input still gets a small buffer for the encoder to write into.
    if (capacity == 0) {
        if (!bytes.empty()) throw std::runtime_error("file too large for one Brotli stream");
        capacity = 16;
    }
    std::string out(capacity, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, mode_for(file_name), bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

}  // namespace pack
