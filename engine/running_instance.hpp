#pragma once
// Telling the processes of a running instance of this program from those an earlier run left
// behind. A start that could not hand over to the first instance still runs the start-up
// clean-up, which must not end that instance's live core or bridge.
//
// The instance is recognised by its executable as the kernel records it at exec
// (/proc/PID/exe), not by a process name or command line, which any program can give itself.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// The "PPid:" field of the text of /proc/PID/status; nothing when it is missing or malformed.
std::optional<pid_t> status_parent_pid(std::string_view status_text);

// The path of /proc/PID/exe without the " (deleted)" the kernel appends once the file it
// names has been removed or renamed over (an update that replaced the executable).
std::string exe_path_without_deleted(std::string_view link_text);

// True when `pid` is a child of a running instance of this program other than this process
// and the one that started it: its parent's executable is ours, the very same file or the
// file that stood at our path when that instance started. False whenever this cannot be read (the parent is gone, or
// belongs to another user), so such a process counts as left over.
bool started_by_other_instance(pid_t pid);

// Every running instance holds a lock on "instance.lock" in its data directory, so that a start
// knows another instance runs whatever path either was started from (a copy of the program
// elsewhere shares the data directory, not the executable). It is a record lock: it ends with
// the process, a crash included, and a child never holds it, so a core left behind does not
// pass for an instance. False when the file cannot be opened or locked.
bool hold_instance_lock(const std::filesystem::path& data_dir);
// True when a process other than this one holds the lock this process holds; false when this
// process holds none (nothing is known then).
bool other_instance_running();
// Gives the lock up, for a restart: the program started in its place must clean up after it.
void release_instance_lock();

}  // namespace engine
