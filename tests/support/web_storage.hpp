#pragma once
// What a web view's website data directory holds, read from its files while no program uses
// it: for tests that put local-storage keys in before the program's first start.
#include <filesystem>
#include <string>

namespace support {

// True when some file under `storage` holds the text as local storage keeps its values
// (UTF-16, little-endian), the database and its write-ahead log alike.
bool web_storage_holds(const std::filesystem::path& storage, const std::string& ascii);

}  // namespace support
