#pragma once
// What the program keeps in the person's data directory is theirs alone: the directory 0700,
// every file 0600, whatever the umask (the core's log holds every address the person opens,
// its configuration the server's credentials). Files and directories an earlier version
// left readable by everyone are narrowed when they are next used.
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

namespace engine {

// The directory, made when missing (its missing parents as the umask has them), with only
// the owner's permission bits: one of ours that exists loses those of group and others. The
// working directory "." (the data directory of a person without a home) is not ours to
// close and is left as it is. Errors are swallowed: what cannot be made fails where it is used.
void make_private_dir(const std::filesystem::path& dir);

// Takes the group's and others' permission bits off an open file, whose fstat the caller has
// just read into `st`; false when that fails.
bool narrow_to_owner(int fd, const struct stat& st);

// Writes the text to a fresh file of our own (0600) beside the path and renames it over the
// path: whatever stood there (another user's readable file, a link) is replaced, never
// written through, and a write cut short leaves it as it was. False with errno set, the path
// untouched.
bool write_private_file(const std::filesystem::path& file, std::string_view text);

}  // namespace engine
