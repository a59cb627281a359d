#include "support/openbox.hpp"

#include <signal.h>

#include "engine/process.hpp"

namespace support {

Openbox::Openbox() {
    auto started = engine::new_command("openbox")
                       .arg("--sm-disable")
                       .stdout_to(engine::Stdio::null())
                       .stderr_to(engine::Stdio::null())
                       .spawn();
    if (started.ok()) child_ = std::move(started.value());
    else message_ = "openbox: " + started.error();
}

Openbox::~Openbox() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
}

}  // namespace support
