#include "app/config/packaged_context.hpp"

namespace app {

shell::ContentPolicy content_policy() {
    return shell::ContentPolicy{{
        {"default-src", {"'self'"}},
        // No handler serves asset: or the asset origin, so these two admit nothing today.
        {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'"}},
        // The host bridge is a WebKit script message handler: its calls are not fetches and
        // connect-src does not govern them, so there is no ipc channel to admit here. 'self'
        // alone keeps every network connection of the page on its own origin; every outside
        // request goes through the native http command.
        {"connect-src", {"'self'"}},
    }};
}

}  // namespace app
