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
    expected(T value) : m_has_value(true), m_value(std::move(value)) {}

    // Only a std::runtime_error itself may be stored: anything derived from it would be sliced.
    expected(const std::exception& error) : m_has_value(false), m_value() {
        if (typeid(error) != typeid(std::runtime_error))
            assert(false && "sliced!");
        m_error = std::make_exception_ptr(std::runtime_error(error.what()));
    }

    bool has_value() const { return m_has_value; }
    explicit operator bool() const { return m_has_value; }

    // The value; only meaningful when has_value() is true.
    const T& value() const { return m_value; }
    const T& operator*() const { return m_value; }
    const T* operator->() const { return &m_value; }

    // The value, or the fallback when there is none.
    T value_or(T fallback) const { return m_has_value ? m_value : std::move(fallback); }

    std::exception_ptr error() const { return m_error; }

    // The error's text; empty when there is a value.
    std::string error_message() const {
        if (m_has_value)
            return std::string();
        try {
            std::rethrow_exception(m_error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

private:
    bool m_has_value;
    T m_value;
    std::exception_ptr m_error;
};

} // namespace rivlet
