#pragma once
// What another program or another user may have left at a log file's name, for the tests
// that show the program writes into (and reads from) a regular file of its own only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace support {

enum class OddFile { Fifo, LinkToFile, HardLinkToFile, OtherUsersFile, Directory };

struct OddFileCase {
    const char* name;
    OddFile kind;
};
inline constexpr OddFileCase kOddFiles[] = {
    {"a FIFO", OddFile::Fifo},
    {"a link to a file", OddFile::LinkToFile},
    {"a second hard link to a file of ours", OddFile::HardLinkToFile},
    {"another user's 0666 file", OddFile::OtherUsersFile},
    {"a directory", OddFile::Directory},
};

// Puts the odd thing at `path`. The link points at `path` + ".target", which holds
// kOddFileText, as the other user's file does (owned by uid and gid 65534); the hard link is
// a second name of that target, a file of this user.
void place_odd_file(OddFile kind, const std::filesystem::path& path);
inline constexpr const char* kOddFileText = "not yours\n";

// Empty when what place_odd_file put there is there as it was (a link's target and the other
// user's file still hold kOddFileText, the hard link is still one, the directory is empty, the FIFO is still one), else
// what changed.
std::string odd_file_change(OddFile kind, const std::filesystem::path& path);

// Runs `fn` on a thread of its own (which shares this thread's namespaces) and tells whether
// it returned within `timeout` (scaled). When it did not, both ends of the FIFO at `fifo` are
// opened once, which frees a thread held in open() on it, so a failing test goes on instead
// of hanging; the thread is always joined before this returns.
bool returns_in_time(const std::function<void()>& fn, std::chrono::milliseconds timeout,
                     const std::filesystem::path& fifo);

}  // namespace support
