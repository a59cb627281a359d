// Reading a QR code from a photo-sized 4000 x 3000 PNG in the running page (the real shell,
// the real page table, the page's own file input, reader, canvas and jsQR), from the file
// choice to the link in #guestLink, next to jsQR alone under node on the same pixels in the
// same run, as a ratio. Run it under Xvfb: tests/support/gui-run build/bench/qr_read_bench [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/qr_image.hpp"
#include "support/temp_dir.hpp"
#include "tests/shell/harness.hpp"
#include "ui_assets.hpp"

namespace {

using namespace std::chrono_literals;

const char* const kLink = "https://127.0.0.1:9/sub/bench-photo";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds from the change of the file input to the link written into #guestLink, as the
// page's own clock sees them.
double page_reading(harness::Harness& h, const std::filesystem::path& file) {
    h.eval("(() => { window.qrBench = {};"
           " document.addEventListener('change', () => { qrBench.chosen = performance.now(); }, true);"
           " const field = document.getElementById('guestLink');"
           " const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
           " Object.defineProperty(field, 'value', { configurable: true,"
           "   get() { return Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').get.call(this); },"
           "   set(v) { if (v) qrBench.written = performance.now(); setter.call(this, v); } });"
           " field.value = ''; qrBench.written = undefined; return 0; })()");
    h.choose_files({file});
    // A click may land before the page stands still after its load: press again until the
    // chooser has been asked for.
    int choosers = h.file_choosers();
    for (int attempt = 0; h.file_choosers() == choosers; ++attempt) {
        if (attempt == 10) throw harness::Failure("the file chooser never opened");
        h.eval("document.getElementById('guestQrButton').scrollIntoView({block: 'center'}), 0");
        h.click("#guestQrButton");
        h.wait_until([&] { return h.file_choosers() > choosers; }, 2s);
    }
    if (!h.wait_until([&] { return h.eval("window.qrBench.written !== undefined").get<bool>(); }, 60s))
        throw harness::Failure("the page read no code: " + h.eval("document.getElementById('authMessage').textContent").dump() + " choosers " + std::to_string(h.file_choosers()));
    if (h.eval("document.getElementById('guestLink').value") != kLink) throw harness::Failure("the page read another text");
    return h.eval("qrBench.written - qrBench.chosen").get<double>();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    support::TempDir dir("velmora-qr-bench");
    support::GreyImage photo =
        support::qr_picture(kLink, {.module = 14, .width = 4000, .height = 3000, .left = 2900, .top = 600});
    auto file = dir / "photo.png";
    support::write_file(file, support::png(photo));

    std::vector<double> page, alone;
    {
        harness::Harness h(assets::ui_assets());
        for (int i = 0; i < runs; ++i) {
            page.push_back(page_reading(h, file));
            // Back to an idle page before the next choice: the failed activation re-enables the button.
            h.wait_until([&] { return !h.eval("document.getElementById('guestQrButton').disabled").get<bool>(); }, 30s);
        }
    }
    for (int i = 0; i < runs; ++i) {
        double ms = 0;
        if (support::jsqr_alone(photo, 1, &ms) != kLink) {
            std::fprintf(stderr, "jsQR alone read no code\n");
            return 1;
        }
        alone.push_back(ms);
    }
    std::printf("QR from a 4000 x 3000 PNG (%zu bytes), median of %d runs\n", std::filesystem::file_size(file), runs);
    std::printf("  page, file choice to the link in #guestLink: %8.1f ms\n", median(page));
    std::printf("  jsQR alone under node, same pixels:          %8.1f ms\n", median(alone));
    std::printf("  ratio page / jsQR alone:                     %8.2f\n", median(page) / median(alone));
    return 0;
}
