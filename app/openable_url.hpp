#pragma once
// Which texts open_url hands to the desktop's opener. The page opens the site, the Telegram
// bot and the cabinet's referral link; the opener itself would take anything (local files,
// script addresses, and texts beginning with "-" as options of its own).
#include <string_view>

namespace app {

// An absolute http or https address with a host, or a Telegram "tg:" link; no blanks or
// control characters anywhere.
bool openable_url(std::string_view text);

}  // namespace app
