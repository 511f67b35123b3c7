// The service's side of the IPP server: spool files and job files from the daemon's folders, the
// stored document bound, the logon of the account a job's task runs as, print tasks and their cancel,
// and the Bonjour service's watcher.
#pragma once

#include "daemon.h"

#include "host.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tavrel {

class airprint_host final : public airprint::host {
public:
    // A host of daemon, which must outlive it.
    explicit airprint_host(daemon_impl& daemon) : daemon_(daemon) {}

    // The bound every host answers from now on; the daemon sets it from the stored settings.
    static void set_document_limit(std::uint64_t limit);

    std::string temp_file_name() override;
    std::uint64_t document_limit() override;
    void check_logon(const std::string& user, const std::string& password,
                     const rivlet::smart_ref<rivlet::endpoint>& peer,
                     std::function<void(airprint::logon_result result)> done) override;
    void make_job_filename(const rivlet::smart_ref<tavrel::printer>& printer,
                           const rivlet::smart_ref<tavrel::printer::job>& job, const std::string& source_path,
                           const std::string& extension, airprint::job_file_completion done) override;
    void discard_job_file(const rivlet::smart_ref<tavrel::printer::job>& job) override;
    void print_file(const rivlet::smart_ref<tavrel::printer>& printer,
                    const rivlet::smart_ref<tavrel::printer::job>& job, bool preflight,
                    state_completion completion) override;
    void cancel_job(std::int64_t job_oid, std::int32_t end_state, airprint::cancel_completion done) override;
    std::string why_aborted(std::int64_t job_oid) override;
    std::function<void()> watch_bonjour(std::function<void(bool running)> subscriber) override;

private:
    daemon_impl& daemon_;
};

} // namespace tavrel
