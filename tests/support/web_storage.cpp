/*
 * Walks every regular file under the storage tree and looks for the ASCII text widened to
 * UTF-16LE, without parsing any database format.
 */
#include "support/web_storage.hpp"

#include "support/temp_dir.hpp"

namespace support {

bool web_storage_holds(const std::filesystem::path& storage, const std::string& ascii) {
    namespace fs = std::filesystem;
    std::string wide;
    // Each byte is followed by a zero byte, so "ab" becomes a, 0, b, 0.
    for (char c : ascii) wide += std::string{c, '\0'};
    std::error_code ec;
    // A missing or unreadable directory sets ec, which ends the walk with false instead of
    // throwing.
    for (auto it = fs::recursive_directory_iterator(storage, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && read_file(it->path()).find(wide) != std::string::npos) return true;
    return false;
}

}  // namespace support
