#pragma once
// Finds the inline scripts of an HTML document, the way a browser sees them, so that their
// hashes can be allowed by the page's content-security policy.
#include <string>
#include <string_view>
#include <vector>

namespace pack {

// The text of every non-empty <script> element without a src attribute, in document order,
// with line endings normalised the way the HTML parser does it before the browser hashes it.
// Comments and the raw-text elements (style, textarea, title, ...) are skipped, so a "<script"
// inside them is not taken for an element.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace pack
