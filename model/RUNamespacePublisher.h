// The live publisher of one namespace row. It lives in its own C++ namespace so that it never meets
// the row, tavrel::nomspace, unqualified: code that holds both names each by its namespace.
#pragma once

#include <cstdint>

namespace publishing {

// Implemented by the publishing subsystems and driven by their observers of the tables "service"
// and "namespace".
class nomspace {
public:
    explicit nomspace(std::int64_t namespace_oid) : oid_(namespace_oid) {}
    nomspace(const nomspace&) = delete;
    nomspace& operator=(const nomspace&) = delete;
    virtual ~nomspace() = default;

    // A row of "service" was inserted or updated.
    virtual void service_was_updated(std::int64_t service_oid) = 0;
    // A row of "service" was deleted.
    virtual void service_was_deleted(std::int64_t service_oid) = 0;
    // This publisher's own namespace row changed; read it again by oid().
    virtual void namespace_was_updated() = 0;
    // The computer's Bonjour service started (true) or stopped (false).
    virtual void mdnsresponder_was_changed(bool running) { (void)running; }

    std::int64_t oid() const { return oid_; }

private:
    std::int64_t oid_;
};

} // namespace publishing
