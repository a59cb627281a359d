#include "support/x_server.hpp"

#include <fcntl.h>

#include "engine/process.hpp"
#include "engine/unique_fd.hpp"
#include "support/waiting.hpp"

namespace support {

XServer::XServer() {
    // -displayfd: Xvfb picks a free display itself and writes its number once it accepts
    // clients; here that is its standard output, a file.
    const auto number_file = dir_ / "display";
    engine::UniqueFd out(::open(number_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto started = engine::new_command("Xvfb")
                       .args({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"})
                       .stdout_to(engine::Stdio::file(std::move(out)))
                       .stderr_to(engine::Stdio::null())
                       .spawn();
    if (!started.ok()) {
        message_ = "Xvfb: " + started.error();
        return;
    }
    child_ = std::move(started.value());
    // Done once the number is there, or once Xvfb has ended without it.
    wait_for(
        [&] {
            std::string text = read_file(number_file);
            if (!text.empty() && text.back() == '\n') {
                display_ = ":" + text.substr(0, text.size() - 1);
                return true;
            }
            return child_->try_wait().has_value();
        },
        std::chrono::seconds(30));
    if (!display_.empty()) return;
    message_ = "Xvfb gave no display number";
    kill();
}

XServer::~XServer() { kill(); }

void XServer::kill() {
    if (!child_) return;
    child_->kill();
    (void)child_->wait();
    child_.reset();
}

}  // namespace support
