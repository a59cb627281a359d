#pragma once
// QR-code pictures made while a test runs: the code's modules come from the `qrencode` tool,
// the pixels and the PNG file are drawn here, so that a test controls the size, position and
// colours exactly. Nothing is checked in.
//
//   support::GreyImage img = support::qr_picture("https://127.0.0.1:1234/sub", {.module = 6});
//   support::write_file(dir / "code.png", support::png(img));
#include <optional>
#include <string>
#include <vector>

namespace support {

// The code for `text` without its quiet zone: rows of modules, true for dark.
std::vector<std::vector<bool>> qr_modules(const std::string& text);

struct QrLayout {
    double module = 8;     // pixels per module; a fractional size gives crisp modules of uneven width
    int width = 0;         // size of the picture; 0: the code with a quiet zone of 4 modules
    int height = 0;
    double left = -1;      // where the code's first module starts; below 0: centred
    double top = -1;
    bool inverted = false;  // light modules on a dark ground
};

// One byte of grey per pixel (0 black, 255 white), row after row from the top.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::string pixels;
};

GreyImage qr_picture(const std::string& text, const QrLayout& layout = {});
// The same pixels as 8-bit RGBA, the layout a canvas hands back (for jsQR outside the page).
std::string rgba(const GreyImage& image);
// An 8-bit greyscale PNG file of the image, with no colour or gamma chunks.
std::string png(const GreyImage& image);
// A PNG file that declares width x height white pixels, written row by row without holding
// the picture: a small file that would decode to an enormous image.
std::string blank_png(int width, int height);

// What the npm jsQR reader (the page's own, from node_modules) reads in the image, enlarged
// `scale` times by repeating pixels, run under node outside the page; nothing when it finds
// no code. With elapsed_ms, the time jsQR itself took.
std::optional<std::string> jsqr_alone(const GreyImage& image, int scale = 1, double* elapsed_ms = nullptr);

}  // namespace support
