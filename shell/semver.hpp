#pragma once
// Semantic versions (semver.org 2.0.0), parsed strictly: a packaged version that does not
// parse is a faulty build.
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers, dot-separated, without the "-"
    std::string build;  // build metadata, without the "+"

    // Throws std::invalid_argument naming the fault.
    static SemVer parse(std::string_view text);
    std::string text() const;
    bool operator==(const SemVer&) const = default;
};

}  // namespace shell
