// Counted objects with attribute maps, the intrusive reference that shares them, and the cookie
// that ends a registration when its last holder lets go.
#pragma once

#include "Rivlet/RVExpected.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

namespace rivlet {

namespace json {
class value;
}

template <class T>
class smart_ref;

// Base of every library and model object: an attribute map that travels in JSON under "___attrs",
// and an atomic reference count that starts at 0.
class object {
public:
    object();
    object(const object& other);
    object& operator=(const object& other);
    virtual ~object() = 0;

    // Writes the object into target: a JSON object whose "___attrs" holds one string per attribute,
    // or null when there is none. Derived classes add their own members beside it.
    virtual void to_json(json::value& target) const;
    // Identity: true only for the same object.
    virtual bool equals(const object& other) const;
    // Replaces this object's attributes with the other's.
    virtual void assign(const object& other);

    // A new JSON value filled by to_json.
    smart_ref<json::value> as_json() const;
    // Takes every member of source's "___attrs" as an attribute (strings as they are, other types as
    // the empty text). The lookup adds a null "___attrs" to source when it has none.
    void from_json(json::value& source);

    // The value of key for writing, inserted empty when absent.
    std::string& operator[](const std::string& key) { return attributes[key]; }
    template <class T>
    void set(const std::string& key, T value);
    void erase(const std::string& key) { attributes.erase(key); }

    // Typed reads: "key not found" when absent; an empty value reads as 0; text that is not a number
    // or does not fit is an error, never an exception.
    template <class T>
    expected<T> get(const std::string& key) const;

    void retain() const { m_count.fetch_add(1); }
    void release() const;
    std::int32_t reference_count() const { return m_count.load(); }

    std::map<std::string, std::string> attributes;

private:
    mutable std::atomic<std::int32_t> m_count{0};
};

template <>
void object::set<int>(const std::string& key, int value);
template <>
expected<char> object::get<char>(const std::string& key) const;
template <>
expected<short> object::get<short>(const std::string& key) const;
template <>
expected<int> object::get<int>(const std::string& key) const;
template <>
expected<unsigned long long> object::get<unsigned long long>(const std::string& key) const;
template <>
expected<std::string> object::get<std::string>(const std::string& key) const;

// Intrusive shared reference to an object. Copying takes a count; the last release destroys.
template <class T>
class smart_ref {
public:
    smart_ref() = default;
    smart_ref(std::nullptr_t) {}
    smart_ref(T* pointer) : m_pointer(pointer) { take(); }
    smart_ref(const smart_ref& other) : m_pointer(other.m_pointer) { take(); }
    smart_ref(smart_ref&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    smart_ref(const smart_ref<U>& other) : m_pointer(other.get()) {
        take();
    }
    ~smart_ref() { drop(); }

    // The new object is taken before the old one is released: the old one may own the only other
    // reference to the new one.
    smart_ref& operator=(const smart_ref& other) {
        reset(other.m_pointer);
        return *this;
    }
    smart_ref& operator=(smart_ref&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(m_pointer, std::exchange(other.m_pointer, nullptr));
            if (old != nullptr)
                old->release();
        }
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    smart_ref& operator=(const smart_ref<U>& other) {
        reset(other.get());
        return *this;
    }
    smart_ref& operator=(std::nullptr_t) {
        reset(nullptr);
        return *this;
    }

    void reset(T* pointer = nullptr) {
        if (pointer != nullptr)
            pointer->retain();
        T* old = std::exchange(m_pointer, pointer);
        if (old != nullptr)
            old->release();
    }

    T* get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    T& operator*() const { return *m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }

    // For references to JSON values: the member of that key (see json::value::operator[]).
    template <class K>
    auto at_key(const K& key) const {
        return (*m_pointer)[key];
    }

    friend bool operator==(const smart_ref& a, const smart_ref& b) { return a.m_pointer == b.m_pointer; }
    friend bool operator!=(const smart_ref& a, const smart_ref& b) { return a.m_pointer != b.m_pointer; }
    friend bool operator==(const smart_ref& a, std::nullptr_t) { return a.m_pointer == nullptr; }
    friend bool operator!=(const smart_ref& a, std::nullptr_t) { return a.m_pointer != nullptr; }

private:
    void take() {
        if (m_pointer != nullptr)
            m_pointer->retain();
    }
    void drop() {
        if (m_pointer != nullptr)
            std::exchange(m_pointer, nullptr)->release();
    }

    T* m_pointer = nullptr;
};

// A new object of type T under its first counted reference.
template <class T, class... Args>
smart_ref<T> make_ref(Args&&... args) {
    return smart_ref<T>(new T(std::forward<Args>(args)...));
}

// A registration token: its destructor runs the unregister function once, unless the registry has
// already gone away and cleared live.
class cookie {
public:
    explicit cookie(std::function<void(cookie*)> unregister_function);
    cookie(const cookie&) = delete;
    cookie& operator=(const cookie&) = delete;
    virtual ~cookie();

    std::function<void(cookie*)> unregister;
    bool live = true;
};

} // namespace rivlet
