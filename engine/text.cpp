/*
 * Validates and leniently decodes UTF-8, and trims or tests Unicode white space. decode_one is the
 * one decoder behind every routine. lossy_utf8 copies each valid sequence byte for byte and puts
 * one U+FFFD in place of each invalid stretch that invalid_length measures. for_each_cp feeds
 * trim_unicode and has_non_space, and turns each bad byte into its own U+FFFD.
 */
#include "engine/text.hpp"

#include <cstdint>

namespace engine {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    char32_t min;
    // An ASCII byte is its own code point.
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, so nothing is read past the end.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below min 0x80), values above U+10FFFF and
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Length of the longest prefix of an invalid sequence that is one "maximal subpart", so that
// each such subpart becomes one U+FFFD (the usual lenient decoding).
size_t invalid_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // Narrowing the second byte's range keeps out overlong E0 forms and, for ED, the
        // surrogates.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return 1;
    size_t k = 1;
    // For E2 82 41, the second byte is in range, so k becomes 2. The third byte is not a
    // continuation, so one U+FFFD covers both bytes and 'A' decodes next.
    if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
        ++k;
        while (k < len && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
    }
    return k;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t len = decode_one(bytes, i, cp);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t len = decode_one(bytes, i, cp);
        if (!len) return false;
        i += len;
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {
template <class F>
void for_each_cp(std::string_view s, F f) {
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        size_t len = decode_one(s, i, cp);
        // U+FFFD is not white space, so trim_unicode keeps an invalid byte and has_non_space
        // counts it.
        if (!len) { cp = 0xFFFD; len = 1; }
        if (!f(i, len, cp)) return;
        i += len;
    }
}
}  // namespace

std::string trim_unicode(std::string_view text) {
    size_t first = text.size(), last = 0;
    for_each_cp(text, [&](size_t i, size_t len, char32_t cp) {
        if (!is_unicode_space(cp)) {
            if (first == text.size()) first = i;
            last = i + len;
        }
        return true;
    });
    // Empty or all-space text gives an empty string.
    if (first == text.size()) return {};
    return std::string(text.substr(first, last - first));
}

bool has_non_space(std::string_view text) {
    bool found = false;
    for_each_cp(text, [&](size_t, size_t, char32_t cp) {
        if (!is_unicode_space(cp)) found = true;
        // Returning false ends the walk at the first non-space.
        return !found;
    });
    return found;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace engine
