// The Cloud Print manager: the component that keeps one account per "gcp" namespace, gives those
// namespaces their proxy id, and backs up or clears the accounts' cloud printers together.
#pragma once

#include "account.h"

#include "RUDaziziz.h"
#include "Rivlet/RVComponent.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cloudprint {

class manager : public rivlet::component {
public:
    // The prefix of the proxy id given to a "gcp" namespace, before the machine identifier.
    static constexpr const char* proxy_id_prefix = "tavrel-";

    manager();
    ~manager() override;

    // The process-wide manager, built on first use; never null.
    static rivlet::smart_ref<manager> instance();

    rivlet::status will_initialize(const std::vector<std::string>& arguments) override;
    rivlet::status did_initialize() override;
    void will_terminate() override;

    // Runs every account's backup (or clear); the completion runs once, after the last account has
    // finished, with the last failure an account reported, or 0; at once without accounts.
    void backup(std::function<void(rivlet::status)> completion);
    void clear(std::function<void(rivlet::status)> completion);

    // Gives each "gcp" namespace among oids that has no proxy id the machine's and saves it.
    void namespaces_were_changed(const std::list<unsigned long long>& oids);

    std::map<std::int64_t, std::unique_ptr<account>> accounts;

private:
    void services_changed(int kind, const std::list<unsigned long long>& oids);
    void namespaces_changed(int kind, const std::list<unsigned long long>& oids);

    std::shared_ptr<rivlet::cookie> namespace_observer_;
    std::shared_ptr<rivlet::cookie> service_observer_;
};

} // namespace cloudprint
