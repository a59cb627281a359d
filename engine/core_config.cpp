#include "engine/core_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/json_guard.hpp"
#include "engine/text.hpp"
#include "engine/unique_fd.hpp"

namespace engine {

namespace {

using nlohmann::json;

json sniffing() {
    return {{"enabled", true}, {"destOverride", json::array({"http", "tls"})}, {"routeOnly", false}};
}

json local_inbounds(std::uint16_t socks_port, std::uint16_t http_port) {
    json socks = {
        {"tag", "socks"},
        {"listen", "127.0.0.1"},
        {"port", socks_port},
        {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
        {"sniffing", sniffing()},
    };
    json http = {
        {"tag", "http"},
        {"listen", "127.0.0.1"},
        {"port", http_port},
        {"protocol", "http"},
        {"settings", json::object()},
        {"sniffing", sniffing()},
    };
    return json::array({std::move(socks), std::move(http)});
}

// The reader's own text without its "[json.exception.parse_error.101] " tag: the position
// and the cause are what a person can use. The reader quotes the offending bytes, which need
// not be UTF-8, and the text goes to the page and the log.
std::string reader_description(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with('[')) {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return lossy_utf8(what);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t w = ::write(fd, text.data(), text.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

}  // namespace

Result<std::string> build_core_config(std::string_view server_config, std::uint16_t socks_port,
                                      std::uint16_t http_port) {
    if (auto refused = json_guard_error(server_config)) {
        return Result<std::string>::failure("конфиг сервера не разобрать: " + *refused);
    }
    json tree;
    try {
        tree = json::parse(server_config);
    } catch (const json::exception& e) {
        return Result<std::string>::failure("конфиг сервера не разобрать: " + reader_description(e));
    }
    if (!tree.is_object()) return Result<std::string>::failure("конфиг сервера должен быть объектом");

    tree["inbounds"] = local_inbounds(socks_port, http_port);
    // A key the server already has is its own choice, whatever its value: nothing is merged.
    if (!tree.contains("log")) tree["log"] = {{"loglevel", "warning"}};
    if (!tree.contains("stats")) tree["stats"] = json::object();
    if (!tree.contains("policy")) {
        tree["policy"] = {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
    }
    // Strings of a parsed tree are valid UTF-8 (the reader refuses anything else), so the
    // strict writer cannot throw here.
    return tree.dump();
}

Status write_core_config(std::string_view server_config, std::uint16_t socks_port, std::uint16_t http_port,
                         const std::filesystem::path& file) {
    auto text = build_core_config(server_config, socks_port, http_port);
    if (!text) return Status::failure(text.error());
    // The file carries the server's credentials: owner-only from the moment it exists.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // A file left by an older run or by hand may be readable by others; tighten it before
    // the credentials go in. Only a regular file: the path could name a device.
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        (void)::fchmod(fd.get(), 0600);
    }
    if (!fd.valid() || !write_all(fd.get(), text.value())) {
        return Status::failure(std::string("не удалось сохранить конфиг ядра: ") + std::strerror(errno));
    }
    if (::close(fd.release()) != 0) {
        return Status::failure(std::string("не удалось сохранить конфиг ядра: ") + std::strerror(errno));
    }
    return Status::success();
}

}  // namespace engine
