// The result of a fallible lookup: a value, or the std::runtime_error that says why there is none.
#pragma once

#include <cassert>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace rivlet {

template <class T>
class expected {
public:
    expected(T value) : has_value_(true), value_(std::move(value)) {}

    // Only a std::runtime_error itself may be stored: anything derived from it would be sliced.
    expected(const std::exception& error) : has_value_(false), value_() {
        if (typeid(error) != typeid(std::runtime_error))
            assert(false && "sliced!");
        error_ = std::make_exception_ptr(std::runtime_error(error.what()));
    }

    bool has_value() const { return has_value_; }
    explicit operator bool() const { return has_value_; }

    // The value; only meaningful when has_value() is true.
    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // The value, or the fallback when there is none.
    T value_or(T fallback) const { return has_value_ ? value_ : std::move(fallback); }

    std::exception_ptr error() const { return error_; }

    // The error's text; empty when there is a value.
    std::string error_message() const {
        if (has_value_)
            return std::string();
        try {
            std::rethrow_exception(error_);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

private:
    bool has_value_;
    T value_;
    std::exception_ptr error_;
};

} // namespace rivlet
