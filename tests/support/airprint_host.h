// A stand-in for the service's side of the IPP server: each answer is a function a test sets. One that
// is not set answers as a service that cannot: no spool file, no logon, no job file, a print task that
// fails at once, a cancel of a job no task prints, and a Bonjour service that is never watched.
#pragma once

#include "host.h"
#include "request.h"

#include "RUDaziziz.h"
#include "Rivlet/RVRunLoop.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tavrel_test {

class airprint_host : public airprint::host {
public:
    std::function<std::string()> spool_file;
    std::uint64_t limit = airprint::request::default_document_limit;
    std::function<bool(const std::string& user, const std::string& password)> logon;
    std::function<bool(const rivlet::smart_ref<tavrel::printer>& printer,
                       const rivlet::smart_ref<tavrel::printer::job>& job, const std::string& source_path,
                       const std::string& extension)>
        job_filename;
    // When set, every job file is answered so, and job_filename is not asked.
    std::optional<airprint::job_file_outcome> job_file_answer;
    std::function<void(const rivlet::smart_ref<tavrel::printer>& printer,
                       const rivlet::smart_ref<tavrel::printer::job>& job, bool preflight,
                       state_completion completion)>
        print;
    // Told of each job a client cancels, before it is canceled.
    std::function<void(std::int64_t job_oid)> cancel;
    std::function<std::function<void()>(std::function<void(bool running)>)> bonjour;

    // Every answer unset again and the default bound, as a test's tear-down leaves it.
    void reset() {
        spool_file = nullptr;
        limit = airprint::request::default_document_limit;
        logon = nullptr;
        job_filename = nullptr;
        job_file_answer.reset();
        print = nullptr;
        cancel = nullptr;
        bonjour = nullptr;
    }

    std::string temp_file_name() override { return spool_file ? spool_file() : std::string(); }
    std::uint64_t document_limit() override { return limit; }
    // Answers through the run loop, as the service's own check does.
    void check_logon(const std::string& user, const std::string& password,
                     const rivlet::smart_ref<rivlet::endpoint>&,
                     std::function<void(airprint::logon_result result)> done) override {
        const airprint::logon_result result =
            logon && logon(user, password) ? airprint::logon_result::passed : airprint::logon_result::refused;
        rivlet::runloop::instance()->dispatch([done = std::move(done), result] { done(result); });
    }
    // Answers through the run loop, as the service's own does; a job file not made has failed.
    void make_job_filename(const rivlet::smart_ref<tavrel::printer>& printer,
                           const rivlet::smart_ref<tavrel::printer::job>& job, const std::string& source_path,
                           const std::string& extension, airprint::job_file_completion done) override {
        airprint::job_file_outcome outcome;
        if (job_file_answer)
            outcome = *job_file_answer;
        else if (job_filename && job_filename(printer, job, source_path, extension))
            outcome.result = airprint::job_file_result::made;
        else
            outcome.message = "unable to rename job file";
        ++job_files_under_way;
        rivlet::runloop::instance()->dispatch([this, done = std::move(done), outcome] {
            --job_files_under_way;
            done(outcome);
        });
    }
    void discard_job_file(const rivlet::smart_ref<tavrel::printer::job>& job) override {
        std::remove(job->filename().c_str());
    }
    // Job files asked for whose outcome has not been told yet.
    std::size_t job_files_under_way = 0;
    void print_file(const rivlet::smart_ref<tavrel::printer>& printer,
                    const rivlet::smart_ref<tavrel::printer::job>& job, bool preflight,
                    state_completion completion) override {
        if (print)
            print(printer, job, preflight, std::move(completion));
        else
            completion(tavrel::aborted, 0);
    }
    // As the service ends a job no task prints: its end stored, then told.
    void cancel_job(std::int64_t job_oid, std::int32_t end_state, airprint::cancel_completion done) override {
        if (cancel)
            cancel(job_oid);
        const rivlet::smart_ref<tavrel::printer::job> row = tavrel::printer::job::find(job_oid);
        if (!row)
            return done(airprint::cancel_result::failed, 0);
        row->set_state(end_state);
        row->set_end_time(static_cast<std::int64_t>(std::time(nullptr)));
        done(row->save(false) ? airprint::cancel_result::canceled : airprint::cancel_result::failed,
             end_state);
    }
    std::function<void()> watch_bonjour(std::function<void(bool running)> subscriber) override {
        return bonjour ? bonjour(std::move(subscriber)) : std::function<void()>();
    }
};

} // namespace tavrel_test
