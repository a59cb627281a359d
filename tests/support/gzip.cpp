/*
 * Builds gzip streams with zlib. A Deflater owns one z_stream, collects compressed bytes from each
 * add, and finishes the stream on the piece marked last. take hands the output over once all
 * pieces are in.
 */
#include "support/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace support {
namespace {

class Deflater {
public:
    Deflater() {
        // Adding 16 to 15 window bits makes zlib write a gzip header and trailer rather than a
        // zlib wrapper.
        if (deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void add(std::string_view in, bool last) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        // A 64 KiB buffer is drained until deflate leaves room in it, which means all input was
        // taken and, with Z_FINISH, the trailer written.
        char buf[1 << 16];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
            out_.append(buf, sizeof buf - z_.avail_out);
        } while (z_.avail_out == 0);
    }
    std::string take() { return std::move(out_); }

private:
    z_stream z_{};
    std::string out_;
};

}  // namespace

std::string gzip(std::string_view text) {
    Deflater d;
    d.add(text, true);
    return d.take();
}

std::string gzip_zeros(std::size_t size) {
    const std::string zeros(1 << 20, '\0');
    Deflater d;
    do {
        // One 1 MiB buffer of zeros is reused for every piece. For 2.5 MiB this gives pieces of 1,
        // 1 and 0.5 MiB, with only the last finishing. A size of 0 makes one empty finishing add.
        std::size_t piece = std::min(size, zeros.size());
        size -= piece;
        d.add(std::string_view(zeros).substr(0, piece), size == 0);
    } while (size > 0);
    return d.take();
}

}  // namespace support
