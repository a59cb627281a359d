/*
 * Assembles the packaged shell context from the build-time constants and the separate
 * configuration builders. It also points the updater at a per-target JSON address on the site.
 */
#include "app/config/packaged_context.hpp"

#include "app/config/build_settings.hpp"

namespace app {

shell::UpdaterSettings updater_settings() {
    return shell::UpdaterSettings{{std::string(kSiteAddress) + "/updates/{{target}}-{{arch}}.json"},
                                  std::string(kUpdatePubkey)};
}

std::shared_ptr<shell::Context> packaged_context(const shell::AssetTable& assets) {
    auto c = std::make_shared<shell::Context>();
    c->identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier), std::string(kPackageName)};
    c->package = {std::string(kProductName), shell::SemVer::parse(kVersion), "", "", std::string(kPackageName)};
    c->scheme = std::string(kScheme);
    c->windows = {main_window_config()};
    c->policy = content_policy();
    c->access = access_list();
    c->default_window_icon = default_window_icon();
    // Only the table's address is kept, so the asset table must outlive the returned context.
    c->assets = &assets;
    c->updater = updater_settings();
    return c;
}

}  // namespace app
