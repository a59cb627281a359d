/*
 * Builds QR-code test pictures. qr_modules runs qrencode and turns its text drawing into a grid of
 * booleans, and qr_picture paints that grid onto a grey pixel buffer at a chosen scale and
 * position. png or rgba then turns the buffer into a PNG file or into canvas-style bytes. grey_png
 * is the only PNG writer and takes its rows from a callback, so blank_png can describe a huge
 * image without holding its pixels. jsqr_alone writes the RGBA bytes to a temporary file, runs
 * jsQR on them under node and reads back its JSON answer.
 */
#include "support/qr_image.hpp"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/process.hpp"
#include "support/temp_dir.hpp"

namespace support {
namespace {

// Writes v big-endian, the way PNG stores lengths and CRCs: 300 gives the bytes 00 00 01 2C.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// One PNG chunk: the length of the data alone, then the type and the data, then the CRC-32 of type
// plus data, computed by zlib's crc32 starting from 0.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A greyscale PNG whose rows come from `row(y, bytes)`, deflated as they are made.
std::string grey_png(int width, int height, const std::function<void(int, std::string&)>& row) {
    // The fixed PNG file signature.
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter choice, no interlace
    chunk(out, "IHDR", header);

    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
    std::string compressed, line;
    // Each deflate call writes into this 64 KiB buffer, and whatever part it filled is appended to
    // compressed.
    char buffer[1 << 16];
    auto feed = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        // A buffer with no room left means deflate may have more output, so it is called again
        // until some space stays free; under Z_FINISH this drains the end of the stream.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            compressed.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    for (int y = 0; y < height; ++y) {
        line.assign(1, '\0');  // filter type "none"
        row(y, line);
        feed(line, Z_NO_FLUSH);
    }
    // Empty input with Z_FINISH flushes everything still buffered and closes the deflate stream,
    // so all rows end up in one IDAT chunk.
    feed(std::string(), Z_FINISH);
    deflateEnd(&z);
    chunk(out, "IDAT", compressed);
    chunk(out, "IEND", "");
    return out;
}

}  // namespace

std::vector<std::vector<bool>> qr_modules(const std::string& text) {
    // -m 0 drops the quiet zone, so the grid is the code alone; -- keeps a text that begins with a
    // dash from being read as an option.
    auto run = engine::run_captured("qrencode", {"-t", "ASCII", "-m", "0", "-o", "-", "--", text});
    if (!run || !run->exited_zero()) throw std::runtime_error("qrencode failed" + (run ? ": " + run->err : std::string()));
    std::vector<std::vector<bool>> rows;
    std::size_t start = 0;
    while (start < run->out.size()) {
        std::size_t end = run->out.find('\n', start);
        if (end == std::string::npos) end = run->out.size();
        std::vector<bool> row;
        // Each module is read as two characters of the drawing, so only every other character is
        // checked, with '#' meaning dark; empty lines yield no row.
        for (std::size_t i = start; i < end; i += 2) row.push_back(run->out[i] == '#');
        if (!row.empty()) rows.push_back(std::move(row));
        start = end + 1;
    }
    return rows;
}

GreyImage qr_picture(const std::string& text, const QrLayout& layout) {
    auto modules = qr_modules(text);
    const int n = static_cast<int>(modules.size());
    const double side = n * layout.module;
    GreyImage img;
    // The default size is the code plus 4 modules on each side: 21 modules at 8 pixels give a side
    // of 168 and a 232-pixel picture, and centring then puts the code at (232 - 168) / 2 = 32.
    img.width = layout.width > 0 ? layout.width : static_cast<int>(std::ceil(side + 8 * layout.module));
    img.height = layout.height > 0 ? layout.height : static_cast<int>(std::ceil(side + 8 * layout.module));
    const double left = layout.left >= 0 ? layout.left : (img.width - side) / 2;
    const double top = layout.top >= 0 ? layout.top : (img.height - side) / 2;
    const char dark = layout.inverted ? '\xff' : '\0';
    const char light = layout.inverted ? '\0' : '\xff';
    img.pixels.assign(static_cast<std::size_t>(img.width) * img.height, light);
    // Each pixel takes the module under its centre, so fractional sizes stay crisp.
    for (int y = 0; y < img.height; ++y) {
        // Example with module 2.5 and top 0: pixel rows 0 and 1 (centres 0.5 and 1.5) fall in
        // module row 0, and row 2 (centre 2.5) starts module row 1, so modules alternate between 2
        // and 3 pixels.
        int my = static_cast<int>(std::floor((y + 0.5 - top) / layout.module));
        // Pixel rows above or below the code keep the light ground.
        if (my < 0 || my >= n) continue;
        for (int x = 0; x < img.width; ++x) {
            int mx = static_cast<int>(std::floor((x + 0.5 - left) / layout.module));
            if (mx >= 0 && mx < n && modules[my][mx]) img.pixels[static_cast<std::size_t>(y) * img.width + x] = dark;
        }
    }
    return img;
}

std::string rgba(const GreyImage& image) {
    std::string out;
    out.reserve(image.pixels.size() * 4);
    for (char g : image.pixels) {
        // Each grey value becomes equal red, green and blue, with alpha always fully opaque.
        out.append(3, g);
        out += '\xff';
    }
    return out;
}

std::string png(const GreyImage& image) {
    return grey_png(image.width, image.height, [&](int y, std::string& line) {
        line.append(image.pixels, static_cast<std::size_t>(y) * image.width, image.width);
    });
}

std::string blank_png(int width, int height) {
    // Only one row of white is held in memory, and deflate shrinks the identical rows into a small
    // IDAT.
    const std::string white(static_cast<std::size_t>(width), '\xff');
    return grey_png(width, height, [&](int, std::string& line) { line += white; });
}

std::optional<std::string> jsqr_alone(const GreyImage& image, int scale, double* elapsed_ms) {
    TempDir dir("velmora-jsqr");
    write_file(dir / "pixels.rgba", rgba(image));
    const char* script = R"(
const [jsqr, file, w, h, s] = process.argv.slice(1);
const jsQR = require(jsqr);
const src = new Uint8ClampedArray(require('fs').readFileSync(file));
const W = w * s, H = h * s, px = new Uint8ClampedArray(W * H * 4);
for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
  const from = (Math.floor(y / s) * w + Math.floor(x / s)) * 4, to = (y * W + x) * 4;
  for (let k = 0; k < 4; k++) px[to + k] = src[from + k];
}
const t0 = process.hrtime.bigint();
const found = jsQR(px, W, H, { inversionAttempts: 'attemptBoth' });
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
process.stdout.write(JSON.stringify({ ms, data: found ? found.data : null }));
)";
    // jsQR is loaded from node_modules two directories above the support directory.
    std::string jsqr = (support_file("") / ".." / ".." / "node_modules" / "jsqr").lexically_normal().string();
    // The script enlarges the image by copying pixels, nearest-neighbour, and times only the jsQR
    // call itself, which tries both normal and inverted colours.
    auto run = engine::run_captured("node", {"-e", script, jsqr, (dir / "pixels.rgba").string(),
                                             std::to_string(image.width), std::to_string(image.height),
                                             std::to_string(scale)});
    if (!run || !run->exited_zero()) throw std::runtime_error("node with jsQR failed" + (run ? ": " + run->err : std::string()));
    auto reply = nlohmann::json::parse(run->out);
    if (elapsed_ms) *elapsed_ms = reply["ms"].get<double>();
    // A null data field means jsQR found no code; the temporary directory and its pixel file go
    // away when the function returns.
    if (reply["data"].is_null()) return std::nullopt;
    return reply["data"].get<std::string>();
}

}  // namespace support
