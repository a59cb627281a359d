/*
 * Builds subscription bodies from JSON text. vmess_config and server_config each build one
 * configuration with nlohmann::json, and json_array joins configuration texts exactly as given.
 * subscription_body wraps that array in line-broken Base64 from the shared encoder.
 */
#include "support/subscription.hpp"

#include <nlohmann/json.hpp>

namespace support {

std::string vmess_config(const VmessServer& server, const std::string& remarks) {
    // The server's outbound text is parsed and embedded, so it must be valid JSON.
    nlohmann::json config = {{"remarks", remarks},
                             {"outbounds", nlohmann::json::array({nlohmann::json::parse(server.client_outbound())})}};
    return config.dump();
}

std::string server_config(const std::string& remarks, const std::string& address, const std::string& network,
                          const std::string& security, const std::string& protocol) {
    // The port is always 443, whatever the other arguments are.
    nlohmann::json outbound = {{"protocol", protocol},
                               {"settings", {{"vnext", {{{"address", address}, {"port", 443}}}}}}};
    nlohmann::json stream = nlohmann::json::object();
    if (!network.empty()) stream["network"] = network;
    if (!security.empty()) stream["security"] = security;
    if (!stream.empty()) outbound["streamSettings"] = stream;
    nlohmann::json config = {{"remarks", remarks}, {"outbounds", nlohmann::json::array({outbound})}};
    return config.dump();
}

std::string json_array(const std::vector<std::string>& configs) {
    // The texts are joined without any check, and an empty list gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < configs.size(); ++i) {
        if (i) out += ',';
        out += configs[i];
    }
    return out + "]";
}

std::string many_servers_json(std::size_t count) {
    std::vector<std::string> configs;
    configs.reserve(count);
    // Numbering starts at 1: many_servers_json(2) yields Сервер 1 at s1.example.net and Сервер 2
    // at s2.example.net.
    for (std::size_t i = 1; i <= count; ++i) {
        std::string n = std::to_string(i);
        configs.push_back(server_config("Сервер " + n, "s" + n + ".example.net", "ws", "tls"));
    }
    return json_array(configs);
}

namespace {

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each whole group of three bytes becomes four characters: Man gives TWFu.
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two leftover bytes are filled out with zero bits: M gives TQ==, and Ma gives
        // TWE=.
        unsigned v = (unsigned char)bytes[i] << 16 | (rest == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

}  // namespace

std::string base64(std::string_view bytes, bool line_breaks) {
    std::string flat = encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
    if (!line_breaks) return flat;
    std::string out;
    // Every line ends with a line feed, the last and shorter one included; empty input gives empty
    // text.
    for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\n";
    return out;
}

std::string base64_url(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string subscription_body(const std::vector<std::string>& configs) { return base64(json_array(configs), true); }

}  // namespace support
