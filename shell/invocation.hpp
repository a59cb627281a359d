#pragma once
// One call of a page: a command name, its JSON arguments and the means to answer it once.
// An Invocation may be moved to any thread and answered there; the answer is carried to the
// page on the main thread. One that is dropped unanswered rejects the page's promise, so a
// call is never left hanging.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

// What a command ends with: a JSON value (as text) or a failure text for the page.
struct CommandResult {
    // A long string of an object reply, kept out of its JSON text, which holds null under
    // the key in its place: it reaches the page as a string of its own, so that none of its
    // characters grows into a JSON escape on the way (a body of control bytes would, sixfold).
    // Its bytes may be any: the page reads them as UTF-8, each invalid sequence as U+FFFD.
    struct Aside {
        std::string key;
        std::string text;
    };

    bool ok = true;
    std::string text = "null";  // the JSON reply when ok, else the failure text
    std::optional<Aside> aside;

    static CommandResult null() { return {}; }
    static CommandResult json(const nlohmann::ordered_json& value) { return {true, value.dump()}; }
    static CommandResult json(const nlohmann::json& value) { return {true, value.dump()}; }
    static CommandResult failure(std::string text) { return {false, std::move(text)}; }
    // An object reply whose JSON text holds null under `key`, and the string that goes there.
    static CommandResult with_aside(std::string object_text, std::string key, std::string string) {
        return {true, std::move(object_text), Aside{std::move(key), std::move(string)}};
    }
};

class Invocation {
public:
    // deliver gets the result exactly once, on whichever thread answers.
    using Deliver = std::function<void(CommandResult)>;
    Invocation(std::string command, nlohmann::json args, std::string window_label, Deliver deliver);
    Invocation(Invocation&&) noexcept = default;
    Invocation& operator=(Invocation&&) noexcept = default;
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;
    ~Invocation();

    const std::string& command() const { return command_; }
    const nlohmann::json& args() const { return args_; }
    const std::string& window_label() const { return window_label_; }

    // Only the first answer counts; later ones are ignored.
    void answer(CommandResult result);
    void resolve(const nlohmann::ordered_json& value) { answer(CommandResult::json(value)); }
    void resolve_null() { answer(CommandResult::null()); }
    void reject(std::string text) { answer(CommandResult::failure(std::move(text))); }
    bool answered() const { return !deliver_ || !*deliver_; }
    // Gives the call up without a word: for an answer that nobody is left to receive.
    void drop() {
        if (deliver_) *deliver_ = nullptr;
    }

private:
    std::string command_;
    nlohmann::json args_;
    std::string window_label_;
    std::unique_ptr<Deliver> deliver_;
};

}  // namespace shell
