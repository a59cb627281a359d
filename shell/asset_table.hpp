#pragma once
// The embedded page files: a read-only table built by tools/pack_assets from the page folder.
// Each value is one complete Brotli stream; look-ups decompress it anew every time.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct AssetEntry {
    std::string_view key;     // "/" + path relative to the page folder
    std::string_view stored;  // the file's bytes as one Brotli stream
};

struct AssetHashList {
    std::string_view key;                        // an HTML file's key
    std::span<const std::string_view> sources;   // 'sha256-…' of its inline scripts
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;  // one per ".js" file of the folder
    std::span<const AssetHashList> per_file_hashes;

    // The file's bytes, or nothing when the key has no entry or its stream does not decode.
    std::optional<std::string> get(std::string_view key) const;
    // The script hash list followed by the key's own inline-script hashes.
    std::vector<std::string_view> hash_sources(std::string_view key) const;
};

}  // namespace shell
