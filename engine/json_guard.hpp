#pragma once
// A check in front of the JSON reader for texts from outside (subscriptions, server
// configurations), for the two things the reader lets through:
// - depth: the reader takes any, but writing, copying and comparing a tree recurse once
//   per level, so a few hundred kilobytes of "[[[[..." would end the program on a stack
//   overflow. No real core configuration comes anywhere near the limit.
// - a NUL byte: the reader takes it for the end of the text and ignores whatever follows,
//   so "{...}\0junk" would pass as one complete JSON text. JSON has no place for one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::size_t kMaxJsonNesting = 512;

// A reader-style description ("parse error at line L, column C: ...") of the first such
// fault, or nothing. Brackets inside strings do not count. The text need not be valid JSON.
std::optional<std::string> json_guard_error(std::string_view text);

}  // namespace engine
