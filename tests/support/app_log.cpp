/*
 * Points the engine's log at app.log in a private temporary directory on construction, then reads
 * that file back by splitting it on newlines; contains matches one whole line exactly.
 */
#include "support/app_log.hpp"

#include <algorithm>
#include <sstream>

#include "engine/log.hpp"

namespace support {

AppLog::AppLog() : path_(dir_ / "app.log") {
    engine::log_path_slot_init();
    engine::set_log_path(path_);
}

std::vector<std::string> AppLog::lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(path_));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool AppLog::contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace support
