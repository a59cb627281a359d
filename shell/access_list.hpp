#pragma once
// Which of the shell's own operations ("window:minimize", "event:listen", …) a page may
// call. A grant names windows by label and admits only the app's own local content: a page
// from any other origin, or a window no grant names, gets nothing at all.
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Grant {
    std::vector<std::string> windows;     // exact labels
    std::vector<std::string> operations;  // exact operation names
};

struct AccessList {
    std::vector<Grant> grants;

    // True when some grant names the window; local_content says whether the calling page
    // is served from the app's own scheme.
    bool admits(std::string_view window_label, bool local_content) const;
    bool allows(std::string_view window_label, bool local_content, std::string_view operation) const;
};

}  // namespace shell
