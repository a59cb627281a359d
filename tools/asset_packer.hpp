#pragma once
// Turns a page folder (plus a few files from elsewhere) into the source of a C++ asset table.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pack {

struct PackedFile {
    std::string key;     // "/" + path relative to the folder, "/" between folders
    std::string stored;  // one Brotli stream
};

struct PackedTable {
    std::vector<PackedFile> files;                                        // sorted by key
    std::vector<std::string> script_hashes;                               // one per ".js" key
    std::vector<std::pair<std::string, std::vector<std::string>>> inline_hashes;  // per ".html" key
};

struct ExtraFile {
    std::string key;
    std::filesystem::path path;
};

// Every regular file below `dir` and every extra file. Throws std::runtime_error on an
// unreadable file, a key given twice or an extra key that does not start with "/".
PackedTable pack_table(const std::filesystem::path& dir, const std::vector<ExtraFile>& extras);

// A C++ string literal (split over lines) holding exactly these bytes; the length is not
// implied by a terminator, so callers pair it with bytes.size().
std::string cpp_literal(std::string_view bytes);

// The generated sources: the table as constant data and the function assets::<name>().
std::string table_source(const std::string& name, const PackedTable& table);
std::string table_header(const std::string& name);

}  // namespace pack
