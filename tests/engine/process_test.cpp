#include <gtest/gtest.h>

#include "engine/process.hpp"

using namespace engine;

TEST(RunStdout, TrimsAndDropsBlankOutput) {
    struct Case { const char* script; std::optional<std::string> want; };
    const Case cases[] = {
        {"printf '  \\n \\n'", std::nullopt},
        {"printf '  x \\n'", std::string("x")},
        {"printf 'a'; exit 3", std::nullopt},
        {"printf '\\377ok'", std::string("\xEF\xBF\xBDok")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_stdout("/bin/sh", {"-c", c.script}), c.want) << c.script;
    }
}

TEST(RunOk, MissingProgramIsFalse) {
    EXPECT_FALSE(run_ok("velmora-no-such-program", {}));
    EXPECT_TRUE(run_ok("true", {}));
    EXPECT_FALSE(run_ok("false", {}));
    EXPECT_FALSE(run_ok("/bin/sh", {"-c", "kill -9 $$"}));
}
