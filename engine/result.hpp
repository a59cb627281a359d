#pragma once
// Success or a failure text meant for the user: the engine reports every failure of a
// connect as one Russian text that reaches the page unchanged.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace engine {

class [[nodiscard]] Status {
public:
    static Status success() { return Status{}; }
    static Status failure(std::string text) { return Status{std::move(text)}; }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

private:
    Status() = default;
    explicit Status(std::string text) : error_(std::move(text)) {}
    std::optional<std::string> error_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    static Result failure(std::string text) { return Result(Failed{std::move(text)}); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    struct Failed { std::string text; };
    explicit Result(Failed f) : v_(std::move(f)) {}
    std::variant<T, Failed> v_;
};

}  // namespace engine
