#pragma once
#include <filesystem>
#include <vector>
#include <string>

namespace support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "velmora-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
// How often `what` stands in `text` (a log line, a banner).
int count_of(const std::string& text, const std::string& what);
void write_file(const std::filesystem::path& p, const std::string& text);
// An executable "#!/bin/sh" script with the given body.
void write_script(const std::filesystem::path& p, const std::string& body);
// The permission bits of what stands at the path (a link itself, not what it names) in
// octal, "644" and the like; empty when nothing does.
std::string mode_of(const std::filesystem::path& p);
// Everything under `dir`, links not followed.
std::vector<std::filesystem::path> paths_under(const std::filesystem::path& dir);
// A file of tests/support.
std::filesystem::path support_file(const std::string& name);

}  // namespace support
