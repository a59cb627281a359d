#pragma once
// Reading a command's arguments from the page's JSON object. A missing key and a value of the
// wrong type become rejection texts that name the command and the key; the command's body
// never runs with a bad argument.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value under key; throws ArgumentError when absent (also when args is not an object).
const nlohmann::json& require_arg(std::string_view command, const nlohmann::json& args, std::string_view key);

std::string string_arg(std::string_view command, const nlohmann::json& args, std::string_view key);
bool bool_arg(std::string_view command, const nlohmann::json& args, std::string_view key);
std::uint64_t unsigned_arg(std::string_view command, const nlohmann::json& args, std::string_view key);
nlohmann::json object_arg(std::string_view command, const nlohmann::json& args, std::string_view key);

// For readers of records: "invalid args `key` for command `command`: " and the message.
[[noreturn]] void invalid_arg(std::string_view command, std::string_view key, const std::string& message);
// "a string", "an integer", "null", … as the texts above name a JSON value's kind.
std::string json_type_name(const nlohmann::json& v);

}  // namespace shell
