#pragma once
// Small text routines shared by the engine: lenient UTF-8 decoding and Unicode trimming.
#include <filesystem>
#include <string>
#include <string_view>

namespace engine {

// The bytes as UTF-8 text with U+FFFD in place of every invalid sequence.
std::string lossy_utf8(std::string_view bytes);
// True when the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);
// True when the code point is white space in the Unicode sense (White_Space property).
bool is_unicode_space(char32_t c);
// The text without Unicode white space at either end (the text must be valid UTF-8).
std::string trim_unicode(std::string_view text);
// True when the text holds at least one character that is not Unicode white space.
bool has_non_space(std::string_view text);
// A path shown as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace engine
