/*
 * Small file helpers for tests. TempDir creates a uniquely named directory with mkdtemp and
 * deletes the whole tree when it is destroyed. The other functions read, write, count in and
 * inspect files.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace support {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp needs a writable, NUL-terminated template and replaces the XXXXXX in place.
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors during removal are ignored, so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // Each new search starts one past the previous hit, so overlapping matches count: aa occurs
    // twice in aaa.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_script(const std::filesystem::path& p, const std::string& body) {
    namespace fs = std::filesystem;
    write_file(p, "#!/bin/sh\n" + body);
    // Mode 744: the owner may run the script, and everyone else may only read it.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::string mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    std::ostringstream out;
    // The mask keeps the permission, setuid, setgid and sticky bits: a plain 0644 file gives 644.
    out << std::oct << (st.st_mode & 07777);
    return out.str();
}

std::vector<std::filesystem::path> paths_under(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // An error stops the walk, and what was found up to that point is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        out.push_back(it->path());
    }
    return out;
}

std::filesystem::path support_file(const std::string& name) {
    return std::filesystem::path(VELMORA_TEST_SUPPORT) / name;
}

}  // namespace support
