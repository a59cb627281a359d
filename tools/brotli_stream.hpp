#pragma once
#include <string>
#include <string_view>

namespace pack {

// The whole file as one Brotli stream with a 22-bit window, at the highest quality, tuned by
// the kind of file its name tells. Input that does not compress comes out as an uncompressed
// meta-block (the encoder chooses that itself when compressing would make it larger).
std::string brotli_stream(std::string_view bytes, std::string_view file_name);

}  // namespace pack
