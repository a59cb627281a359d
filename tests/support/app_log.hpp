#pragma once
// Points the engine's app.log at a file of the test's own and reads its lines back.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace support {

class AppLog {
public:
    AppLog();
    const std::filesystem::path& path() const { return path_; }
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;

private:
    TempDir dir_{"velmora-log"};
    std::filesystem::path path_;
};

}  // namespace support
