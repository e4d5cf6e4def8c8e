#pragma once
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

// The error text a command answers with (German for our own texts, library texts passed on as they are).
struct Error {
    std::string message;
};

// Thrown anywhere below a handler; the dispatcher turns it into the command's error text.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(std::string message) : std::runtime_error(std::move(message)) {}
};

template <class T> class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}
    // A result of another kind whose value makes a T (a handler's json result as its reply).
    template <class U>
        requires(!std::is_same_v<U, T> && std::is_constructible_v<T, U &&>)
    Result(Result<U>&& other)
        : v_(other.ok() ? std::variant<T, Error>(std::in_place_index<0>, std::move(other).value())
                        : std::variant<T, Error>(std::in_place_index<1>, Error{other.error()})) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const std::string& error() const { return std::get<1>(v_).message; }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Error> v_;
};

template <> class Result<void> {
public:
    Result() = default;
    Result(Error e) : err_(std::move(e.message)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return err_; }

private:
    std::string err_;
    bool failed_ = false;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

} // namespace velmora
