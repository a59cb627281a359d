#pragma once
// The program's log, app.log: exactly one line per call, no time stamp or level, nothing
// written before set-up has stored the path.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/unique_fd.hpp"

namespace engine {

struct LogPathSlot {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

// Creates the process-wide slot (empty) when it does not exist yet.
void log_path_slot_init();
// The slot, or nullptr before log_path_slot_init. Take its mutex to read or change it.
LogPathSlot* log_path_slot();
void set_log_path(std::filesystem::path path);
// The line engine_log writes for the text, without its line feed: invalid UTF-8 as U+FFFD,
// and a text from outside (a server's name, a peer's reply, the core's output) kept from
// writing lines of its own: \n, \r, \t and \\ for line feed, carriage return, tab and
// backslash, \xHH for the other C0 controls and DEL, \u00HH for the C1 controls.
std::string log_line(std::string_view text);
// A log file (app.log, xray.log, tun2socks.log) opened with `flags` (O_RDONLY, or O_WRONLY
// with O_APPEND/O_CREAT/O_TRUNC; created 0600, and one of ours with wider bits narrowed to the
// owner's): never through a link, never waiting on a FIFO or a device, and kept only when it
// is a regular file of this user with no other hard link; anything else gives an invalid
// descriptor, as a file that cannot be opened does. O_TRUNC empties the file only once it has
// passed, so a file that is not ours is never touched.
UniqueFd open_log_file(const std::filesystem::path& file, int flags);
// Appends log_line of the text and a line feed to app.log; every error is swallowed.
void engine_log(std::string_view text);

}  // namespace engine
