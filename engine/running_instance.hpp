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
#include <vector>

namespace engine {

// The "PPid:" field of the text of /proc/PID/status; nothing when it is missing or malformed.
std::optional<pid_t> status_parent_pid(std::string_view status_text);
// The real uid, the first number of its "Uid:" field; nothing when it is missing or malformed.
std::optional<uid_t> status_real_uid(std::string_view status_text);

// True when `pid` runs as another user than this process, by its real uid: a person's
// processes are not another person's left-overs, whoever may signal them. False when this
// cannot be read (the process is gone).
bool runs_as_another_user(pid_t pid);

// Whether a process of another user runs the program `name` (from any directory, so any copy
// of this program) with `args` as its first arguments, in this network namespace or in one
// this process may not look at.
bool another_user_runs(std::string_view name, const std::vector<std::string>& args);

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
// pass for an instance. Whatever stands at the name and is not a regular file of this user
// that opens (another user's file, as a root run leaves it; a link, dangling or not) is
// replaced by a fresh file, never through a link, unless some process holds a lock on it.
// False when there is no lock to be had (that, or an immutable file or a directory at the
// name, which cannot be replaced); the reason is kept for may_clean_up_after_earlier_runs.
bool hold_instance_lock(const std::filesystem::path& data_dir);
// Whether the clean-ups of a start and a quit may end left-over processes, remove the tunnel
// and switch the proxy off: only while this process holds the lock and no other does. When
// the lock could not be had, app.log gets a line that says why, at every call.
bool may_clean_up_after_earlier_runs();
// Gives the lock up, for a restart: the program started in its place must clean up after it.
void release_instance_lock();
// Takes the lock back after a restart that did not happen, in the data directory of the last
// hold_instance_lock, so that a later start still leaves this instance alone; false as
// hold_instance_lock, or when no lock was ever asked for.
bool retake_instance_lock();

// Whether the text of /proc/locks names a lock on the file with this inode number.
bool proc_locks_name_inode(std::string_view proc_locks, ino_t inode);

}  // namespace engine
