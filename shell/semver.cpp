/*
 * Parses, prints and orders semantic versions. SemVer::parse cuts off the build part at the first
 * "+", then the pre-release part at the first "-" of what is left. It checks both with
 * check_identifiers and reads exactly three numbers with parse_number. compare goes through the
 * numeric fields, then hands both identifier lists to compare_identifiers, which walks them dot by
 * dot through compare_identifier.
 */
#include "shell/semver.hpp"

#include <stdexcept>

namespace shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::uint64_t parse_number(std::string_view part, std::string_view whole) {
    if (part.empty()) throw std::invalid_argument("empty version number in \"" + std::string(whole) + "\"");
    // "0" is accepted but "01" is refused. The whole text is used only in the error messages.
    if (part.size() > 1 && part[0] == '0')
        throw std::invalid_argument("leading zero in \"" + std::string(whole) + "\"");
    std::uint64_t v = 0;
    for (char c : part) {
        if (!is_digit(c)) throw std::invalid_argument("not a number in \"" + std::string(whole) + "\"");
        // The bound assumes the worst next digit, 9, so v * 10 + digit can never wrap past
        // UINT64_MAX.
        if (v > (UINT64_MAX - 9) / 10) throw std::invalid_argument("number too large in \"" + std::string(whole) + "\"");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Dot-separated non-empty identifiers; numeric pre-release identifiers take no leading zero.
void check_identifiers(std::string_view ids, bool numeric_rule, std::string_view whole) {
    std::size_t start = 0;
    while (true) {
        std::size_t dot = ids.find('.', start);
        std::string_view id = ids.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty identifier is refused, which catches "1.0.0-a..b", "1.0.0-" and a trailing dot.
        if (id.empty()) throw std::invalid_argument("empty identifier in \"" + std::string(whole) + "\"");
        bool numeric = true;
        for (char c : id) {
            if (!is_ident_char(c)) throw std::invalid_argument("bad character in \"" + std::string(whole) + "\"");
            numeric = numeric && is_digit(c);
        }
        // Only pre-release identifiers get the leading-zero rule. Build "001" is accepted,
        // pre-release "001" is refused, and "0" passes either way.
        if (numeric_rule && numeric && id.size() > 1 && id[0] == '0')
            throw std::invalid_argument("leading zero in \"" + std::string(whole) + "\"");
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

// Build identifiers may carry leading zeros ("001"); equal values then fall back to the text
// so that the order stays total.
int compare_identifier(std::string_view a, std::string_view b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        auto strip = [](std::string_view s) {
            while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
            return s;
        };
        std::string_view sa = strip(a), sb = strip(b);
        // Once leading zeros are stripped, a longer digit string is the larger number, and equal
        // lengths compare by text. "10" is above "9", and "007" ties with "7" on value.
        if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
        if (int c = sa.compare(sb)) return c < 0 ? -1 : 1;
    } else if (na != nb) {
        // A purely numeric identifier sorts below one with letters or "-": "1" < "alpha".
        return na ? -1 : 1;
    }
    // Ties on value and pairs of words end here, by bytes. "007" < "7", and "B" < "a".
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        std::size_t da = a.find('.'), db = b.find('.');
        if (int c = compare_identifier(a.substr(0, da), b.substr(0, db))) return c;
        // When one list runs out first, it is the lower: "alpha" < "alpha.1".
        if (da == std::string_view::npos || db == std::string_view::npos) {
            if (da == db) return 0;
            return da == std::string_view::npos ? -1 : 1;
        }
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

}  // namespace

int compare(const SemVer& a, const SemVer& b) {
    if (int c = compare_numbers(a.major, b.major)) return c;
    if (int c = compare_numbers(a.minor, b.minor)) return c;
    if (int c = compare_numbers(a.patch, b.patch)) return c;
    // A version without a pre-release part is the higher: 1.0.0 > 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (!a.pre.empty())
        if (int c = compare_identifiers(a.pre, b.pre)) return c;
    // A version without build metadata is the lower: 1.0.0 < 1.0.0+1.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    if (!a.build.empty()) return compare_identifiers(a.build, b.build);
    return 0;
}

SemVer SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    // The build part is cut first because it may hold "-". In "1.0.0-rc-1+b-7", the pre-release is
    // "rc-1" and the build is "b-7".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        check_identifiers(v.build, false, text);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        check_identifiers(v.pre, true, text);
        rest = rest.substr(0, dash);
    }
    auto d1 = rest.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos)
        throw std::invalid_argument("version \"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
    v.major = parse_number(rest.substr(0, d1), text);
    v.minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), text);
    v.patch = parse_number(rest.substr(d2 + 1), text);
    return v;
}

std::string SemVer::text() const {
    // Parse refuses leading zeros and empty parts, so text() gives back exactly the string any
    // parsed version came from.
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

}  // namespace shell
