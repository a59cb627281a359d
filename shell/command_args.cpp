/*
 * Reads typed values out of a command's JSON arguments and turns each missing key or mismatched
 * type into an ArgumentError whose text names the command and the key. Every typed reader goes
 * through require_arg first and then checks the value's kind. A mismatch goes through wrong_type
 * to invalid_arg, with json_type_name naming what was found.
 */
#include "shell/command_args.hpp"

namespace shell {
namespace {

[[noreturn]] void wrong_type(std::string_view command, std::string_view key, std::string_view expected,
                             const nlohmann::json& v) {
    invalid_arg(command, key, "expected " + std::string(expected) + ", found " + json_type_name(v));
}

}  // namespace

void invalid_arg(std::string_view command, std::string_view key, const std::string& message) {
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + message);
}

std::string json_type_name(const nlohmann::json& v) {
    if (v.is_number_float()) return "a floating-point number";
    // Negative integers are named apart, so a rejection by unsigned_arg reads "expected a
    // non-negative integer, found a negative integer", while a parsed 5 and a constructed signed 5
    // both read "an integer".
    if (v.is_number_integer()) return v.is_number_unsigned() || v.get<std::int64_t>() >= 0 ? "an integer" : "a negative integer";
    if (v.is_string()) return "a string";
    if (v.is_boolean()) return "a boolean";
    if (v.is_null()) return "null";
    if (v.is_array()) return "an array";
    return "an object";
}

const nlohmann::json& require_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    // An args value that is not an object, such as an array or null, is reported as a missing key,
    // not as a wrong type.
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return *it;
    }
    throw ArgumentError("command " + std::string(command) + " missing required key " + std::string(key));
}

std::string string_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    const auto& v = require_arg(command, args, key);
    if (!v.is_string()) wrong_type(command, key, "a string", v);
    return v.get<std::string>();
}

bool bool_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    const auto& v = require_arg(command, args, key);
    if (!v.is_boolean()) wrong_type(command, key, "a boolean", v);
    return v.get<bool>();
}

std::uint64_t unsigned_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    const auto& v = require_arg(command, args, key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A value held as a signed integer still passes when it is zero or above, while -1 falls
    // through to the rejection.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    wrong_type(command, key, "a non-negative integer", v);
}

nlohmann::json object_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    const auto& v = require_arg(command, args, key);
    if (!v.is_object()) wrong_type(command, key, "an object", v);
    return v;
}

}  // namespace shell
