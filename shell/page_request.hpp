#pragma once
// How the embedded page server answers one request of the web view: which table entry, which
// content type, and the content-security policy that goes with an HTML answer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_table.hpp"

namespace shell {

// A content-security policy as directives in order, each with its sources in order.
struct ContentPolicy {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    // One line: "name src src; name src ...". extra_script_sources are appended to script-src.
    std::string header_value(const std::vector<std::string_view>& extra_script_sources = {}) const;
};

struct PageAnswer {
    std::string key;                    // the table key that was served
    std::string bytes;                  // decompressed file
    std::string content_type;           // e.g. "text/html", "text/javascript", "text/css", "image/png"
    std::optional<std::string> policy;  // only for ".html" answers
};

// The candidate keys for a request path, in the order they are tried: query and fragment
// dropped, percent-decoded, one trailing "/" dropped, empty meaning "index.html"; then
// "/"+p, "/"+p+".html", "/"+p+"/index.html", "/index.html".
std::vector<std::string> candidate_keys(std::string_view request_path);

// The answer for a request path (which may carry a query and a fragment), or nothing when no
// candidate key yields bytes.
std::optional<PageAnswer> answer_page_request(const AssetTable& table, std::string_view request_path,
                                              const ContentPolicy& policy);

}  // namespace shell
