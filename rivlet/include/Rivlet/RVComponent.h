// Components started and stopped together in construction order, the join of several asynchronous
// operations into one completion, and doors that serialise operations by key.
#pragma once

#include "Rivlet/RVError.h"
#include "Rivlet/RVObject.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace rivlet {

// A long-lived part of a process. Convention: will_initialize does its work only while status is
// not 0, then sets it to 0, so a second call answers 0 at once.
class component : public object {
public:
    // Appends a counted reference to the new component to the process-wide list.
    component();
    ~component() override = default;

    virtual rivlet::status will_initialize(const std::vector<std::string>& arguments) = 0;
    virtual rivlet::status did_initialize() = 0;
    virtual void will_terminate() = 0;

    // Every will_initialize, then every did_initialize, in list order, never stopping early;
    // false when any returned non-zero.
    static bool initialize_all();
    // Every will_terminate in list order.
    static void terminate_all();

    // The process-wide component list, in construction order.
    static std::vector<smart_ref<component>>& registry();

    // The command-line arguments the program did not recognise, handed to every will_initialize.
    static std::vector<std::string> arguments;

    rivlet::status status = error::uninitialized;
};

// A shared completion that runs once, when its last holder lets go, with the last non-zero status
// a holder reported, or 0. Release every copy on the run-loop thread: the completion runs there.
class async_status {
public:
    explicit async_status(std::function<void(rivlet::status)> completion);
    async_status(const async_status&) = delete;
    async_status& operator=(const async_status&) = delete;
    ~async_status();

    void set_status(rivlet::status value);

    rivlet::status status = error::none;
    std::function<void(rivlet::status)> completion;
};

// The keys currently held. A busy key makes lock refuse: the operation is skipped and its
// completion never runs.
class door {
public:
    // An async_status whose completion frees the key and then runs the caller's completion;
    // empty when the key is already held.
    std::shared_ptr<async_status> lock(const std::string& key,
                                       std::function<void(rivlet::status)> completion);
    void unlock(const std::string& key, const std::function<void(rivlet::status)>& completion,
                rivlet::status value);

    bool is_locked(const std::string& key) const { return m_keys.count(key) != 0; }

private:
    std::set<std::string> m_keys;
};

} // namespace rivlet

// Set by the command line of a backup or a restore run, read by the components that do less then.
extern bool backup_mode;
extern bool restore_mode;
