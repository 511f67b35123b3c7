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

// The daemon's print road, which the service process hands to the connector at start (the service
// sits above it). Unset functions fail: no file, no job file, no task.
struct print_road {
    using print_completion = std::function<void(int state, int native_job_id)>;

    // A new, empty, private file in the spool folder; empty when none could be made.
    std::function<std::string()> temp_file_name;
    // What became of a job's file: made (and its row stored), failed, not made because the printer's
    // folder did not answer in time, or not made because another program held the service's storage
    // for as long as a job waits (the job may come again).
    enum class job_file_result { made, failed, folder_silent, storage_busy };
    using job_file_completion = std::function<void(job_file_result result, const std::string& message)>;

    // Moves the file at path to the job's file and records it in the job, then calls done once, later,
    // on the run-loop thread; the file at path stays unless made.
    std::function<void(const rivlet::smart_ref<tavrel::printer>&,
                       const rivlet::smart_ref<tavrel::printer::job>&, const std::string& path,
                       const std::string& extension, job_file_completion done)>
        make_job_filename;
    // The job's file was made, but the job does not go on (its row could not be stored): the file goes,
    // from where it was made.
    std::function<void(const rivlet::smart_ref<tavrel::printer::job>&)> discard_job_file;
    // Starts the saved job's print task; the completion runs for each state it reports and is let go
    // when the task has ended.
    std::function<void(const rivlet::smart_ref<tavrel::printer>&,
                       const rivlet::smart_ref<tavrel::printer::job>&, bool preflight, print_completion)>
        print_file;
};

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

    // The observer of the namespace table: an account for every "gcp" row (with a proxy id given
    // first), updates passed on, and a deleted row's account kept until its cloud printers are gone.
    void namespaces_were_changed(int kind, const std::list<unsigned long long>& oids);
    // The observer of the service table: every change goes to every account.
    void services_were_changed(int kind, const std::list<unsigned long long>& oids);

    // Where cloud jobs are printed; set by the service process before it starts.
    static print_road& road();

    std::map<std::int64_t, std::shared_ptr<account>> accounts;

private:
    std::shared_ptr<rivlet::cookie> m_namespace_observer;
    std::shared_ptr<rivlet::cookie> m_service_observer;
    // Set while the manager saves a namespace row itself; what it hears of that save is its own.
    bool m_busy = false;
};

} // namespace cloudprint
