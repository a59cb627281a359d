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

// Precedence: major, minor, patch, then the pre-release part (a version without one is the
// higher), then the build part (without one is the lower). Pre-release and build parts are
// compared identifier by identifier: numbers by value, a number below a word, words by
// their bytes, and a shorter list below a longer one that it begins. Taking the build part
// into account makes the order total, so two different versions never compare equal.
// Negative when a < b, 0 when equal, positive when a > b.
int compare(const SemVer& a, const SemVer& b);

}  // namespace shell
