// Components, asynchronous status and doors.
#include "Rivlet/RVComponent.h"

#include "Rivlet/RVLog.h"

#include <cassert>

namespace rivlet {

// Handed to every component's will_initialize by initialize_all.
std::vector<std::string> component::arguments;

std::vector<smart_ref<component>>& component::registry() {
    // Components are built by static initialisers, so the list is made on first use.
    static std::vector<smart_ref<component>> components;
    return components;
}

component::component() {
    // Each component registers itself when built, so initialize_all and terminate_all visit
    // components in construction order.
    registry().emplace_back(this);
}

// Every will_initialize runs before any did_initialize; a failing component does not stop the
// others, it only makes the result false.
bool component::initialize_all() {
    bool result = true;
    for (const smart_ref<component>& c : registry()) {
        if (c->will_initialize(arguments) != error::none)
            result = false;
    }
    for (const smart_ref<component>& c : registry()) {
        if (c->did_initialize() != error::none)
            result = false;
    }
    return result;
}

void component::terminate_all() {
    for (const smart_ref<component>& c : registry())
        c->will_terminate();
}

async_status::async_status(std::function<void(rivlet::status)> completion_function)
    : completion(std::move(completion_function)) {
    assert(completion);
}

// The completion runs once, at destruction: for a door's lock, when the last shared_ptr to the
// status is released.
async_status::~async_status() {
    if (completion)
        completion(status);
}

// Only errors are recorded: a later success never hides an earlier failure, and the last error
// wins.
void async_status::set_status(rivlet::status value) {
    if (value != error::none)
        status = value;
}

std::shared_ptr<async_status> door::lock(const std::string& key,
                                         std::function<void(rivlet::status)> completion) {
    assert(completion);
    // A key already held refuses the lock: the caller gets null and its completion is never
    // called.
    if (m_keys.count(key) != 0) {
        RV_LOG(log::debug, "failed to lock the door with key %s", key.c_str());
        return nullptr;
    }
    RV_LOG(log::debug, "locked the door with key %s", key.c_str());
    m_keys.insert(key);
    return std::make_shared<async_status>([this, key, completion = std::move(completion)](
                                              rivlet::status value) { unlock(key, completion, value); });
}

void door::unlock(const std::string& key, const std::function<void(rivlet::status)>& completion,
                  rivlet::status value) {
    // The key is freed before the completion runs, so the completion may lock it again.
    m_keys.erase(key);
    completion(value);
}

} // namespace rivlet

bool backup_mode = false;
bool restore_mode = false;
