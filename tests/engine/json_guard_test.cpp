/*
 * Checks json_guard_error, which reports the first of two faults in a JSON text, nesting deeper
 * than 512 levels or a NUL byte, as one message with a 1-based line and column. It returns nothing
 * when neither fault occurs. Each named case is traced, so a failure shows which one broke.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/json_guard.hpp"

using engine::json_guard_error;

namespace {

const std::string kDeep = "nesting deeper than 512 levels";
const std::string kNul = "NUL byte in the text";

// Opens n arrays and closes none, so the depth reached at the last character is n.
std::string brackets(std::size_t n) { return std::string(n, '['); }
std::string error_at(int line, int column, const std::string& what) {
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

}  // namespace

TEST(JsonGuard, NamesTheFirstFaultWhereTheReaderWould) {
    struct Case { const char* name; std::string text; std::optional<std::string> want; };
    // Brackets inside a string do not count. Only an unescaped quote ends the string: quote,
    // backslash, backslash, quote is 4 characters, so the 513th bracket lands at column 517.
    const Case cases[] = {
        {"plain object", R"({"a":[1,{"b":2}]})", std::nullopt},
        {"512 levels are allowed", brackets(512), std::nullopt},
        {"513 levels", brackets(513), error_at(1, 513, kDeep)},
        {"depth on a later line", "\n\n  " + brackets(513), error_at(3, 515, kDeep)},
        {"brackets inside a string", "\"" + brackets(600) + "\"", std::nullopt},
        {"an escaped quote keeps the string open", "\"\\\"" + brackets(600), std::nullopt},
        {"an escaped backslash ends before the quote", "\"\\\\\"" + brackets(513), error_at(1, 517, kDeep)},
        {"three backslashes escape the quote", "\"a\\\\\\\"b\"" + brackets(513), error_at(1, 521, kDeep)},
        {"closing brackets bring the depth down", brackets(300) + std::string(300, ']') + brackets(300),
         std::nullopt},
        {"NUL between two values", std::string("{}\0{}", 5), error_at(1, 3, kNul)},
        {"NUL inside a string on line 2", std::string("{\n\"a\":\"x\0\"}", 11), error_at(2, 7, kNul)},
        {"depth fault before a NUL", brackets(513) + std::string(1, '\0'), error_at(1, 513, kDeep)},
        {"NUL before a depth fault", std::string(1, '\0') + brackets(513), error_at(1, 1, kNul)},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // std::nullopt in want means the text passes.
        EXPECT_EQ(json_guard_error(c.text), c.want);
    }
}
