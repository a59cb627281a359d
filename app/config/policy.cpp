#include "app/config/packaged_context.hpp"

namespace app {

shell::ContentPolicy content_policy() {
    return shell::ContentPolicy{{
        {"default-src", {"'self'"}},
        // No handler serves asset: or the asset origin, so these two admit nothing today.
        {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'"}},
        // The two ipc sources are the bridge's reserved channel names, beside the asset pair
        // above. Our bridge is a WebKit script message handler, whose calls are not fetches,
        // so nothing travels through them today; both stay on loopback names, and every
        // outside request still goes through the native http command.
        {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}},
    }};
}

}  // namespace app
