#pragma once
// gzip streams for the peers that answer with Content-Encoding: gzip.
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

std::string gzip(std::string_view text);
// The gzip stream of `size` zero bytes, compressed a piece at a time so that a stream that
// decodes to gigabytes costs only its own few hundred kilobytes to make.
std::string gzip_zeros(std::size_t size);

}  // namespace support
