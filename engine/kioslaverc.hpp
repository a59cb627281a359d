#pragma once
// KDE's proxy settings as kioslaverc itself holds them: kwriteconfig6/5 only write, so the
// file is the one place to read back what a switch-on left.
#include <filesystem>
#include <string>
#include <string_view>

namespace engine {

// The two keys of the group "Proxy Settings" that decide where KDE sends traffic, as the
// file spells them (escapes left as they are); empty when the key is not there.
struct KdeProxy {
    std::string type;
    std::string http;
};

// The file's text as KConfig reads it: the group's last value of each key wins, comments,
// other groups and translated variants of a key are passed over. Pure.
KdeProxy parse_kde_proxy(std::string_view text);
// kioslaverc where the kwriteconfig tools write it: under XDG_CONFIG_HOME when that is set,
// else under ~/.config.
std::filesystem::path kioslaverc_path();
// The settings as the file holds them now; both empty when it cannot be read.
KdeProxy read_kde_proxy();

}  // namespace engine
