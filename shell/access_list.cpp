/*
 * Answers both questions by a linear scan of every grant with exact string matches: whether any
 * grant names the window, and whether a single grant names both the window and the operation.
 */
#include "shell/access_list.hpp"

#include <algorithm>

namespace shell {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool AccessList::admits(std::string_view window_label, bool local_content) const {
    if (!local_content) return false;
    return std::any_of(grants.begin(), grants.end(),
                       [&](const Grant& g) { return contains(g.windows, window_label); });
}

bool AccessList::allows(std::string_view window_label, bool local_content, std::string_view operation) const {
    if (!local_content) return false;
    // The window and the operation must match within one grant; a window granted this operation
    // only in a grant that names other windows gets false.
    return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
        return contains(g.windows, window_label) && contains(g.operations, operation);
    });
}

}  // namespace shell
