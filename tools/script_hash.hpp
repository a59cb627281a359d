#pragma once
#include <string>
#include <string_view>

namespace pack {

// The content-security-policy source that allows exactly these script bytes:
// "'sha256-" + standard Base64 (with padding) of their SHA-256 digest + "'", 53 characters.
std::string script_hash_source(std::string_view bytes);

}  // namespace pack
