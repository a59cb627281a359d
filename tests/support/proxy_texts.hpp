#pragma once
// The system proxy's fixed failure text, as the page shows it, for the tests that expect it.
namespace support {

inline constexpr const char* kNoToolText =
    "не удалось настроить системный прокси: не нашлись ни gsettings, ни kwriteconfig. "
    "Воспользуйтесь режимом «весь трафик» либо укажите прокси 127.0.0.1 в программе вручную.";

}  // namespace support
