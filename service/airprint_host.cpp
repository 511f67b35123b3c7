// The service's side of the IPP server: what the airprint manager and its requests reach of the
// daemon, given to the manager when the daemon starts.
#include "airprint_host.h"
#include "logon_checks.h"
#include "mDNSResponder_win32.h"

#include "request.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"

#include "winapi/errors.h"
#include "winapi/logon.h"
#include "winapi/token.h"

#include <memory>
#include <utility>

namespace tavrel {

using rivlet::smart_ref;

namespace {

// The stored bound, kept here so that no request reads the settings.
std::uint64_t stored_document_limit = airprint::request::default_document_limit;

} // namespace

// Writes a file-scope value shared by every airprint_host, so one call changes the bound that all
// hosts report.
void airprint_host::set_document_limit(std::uint64_t limit) {
    stored_document_limit = limit;
}

std::string airprint_host::temp_file_name() {
    return daemon_.temp_file_name();
}

// Returns airprint::request::default_document_limit until set_document_limit has been called.
std::uint64_t airprint_host::document_limit() {
    return stored_document_limit;
}

void airprint_host::check_logon(const std::string& user, const std::string& password,
                                const rivlet::smart_ref<rivlet::endpoint>& peer,
                                std::function<void(airprint::logon_result result)> done) {
    // The client's key (its address) is what the logon checks are grouped under; an empty key is
    // logged as an unknown address.
    const winapi::logon_client client = logon_checks::logon_client_of(peer);
    logon_checks::check_job_user(
        client, user, password,
        [user, password, key = client.key, done = std::move(done)](const winapi::logon_outcome& outcome) {
            const char* const from = key.empty() ? "an unknown address" : key.c_str();
            // Not checked: the password may well be right, and the client is to try again.
            if (outcome.error == winapi::ERROR_BUSY) {
                RV_LOG(rivlet::log::info, "the logon of '%s' from %s was not checked: %s",
                       rivlet::log_text(user).c_str(), from, logon_checks::refusal_reason(outcome));
                done(airprint::logon_result::busy);
                return;
            }
            if (outcome.error != winapi::ERROR_SUCCESS) {
                // The account is shown only when the check resolved a different, nonempty name:
                // user "bob" resolved to "robert" logs "'bob' (robert)".
                const std::string account = outcome.name.empty() || outcome.name == user
                                                ? std::string()
                                                : " (" + rivlet::log_text(outcome.name) + ")";
                RV_LOG(rivlet::log::info, "the logon of '%s'%s from %s was refused: %s",
                       rivlet::log_text(user).c_str(), account.c_str(), from,
                       logon_checks::refusal_reason(outcome));
                done(airprint::logon_result::refused);
                return;
            }
            // The job it lets in starts its tasks as this account, checked here once.
            logon_checks::grant(user, password, outcome);
            done(airprint::logon_result::passed);
        });
}

void airprint_host::make_job_filename(const rivlet::smart_ref<tavrel::printer>& printer,
                                      const rivlet::smart_ref<tavrel::printer::job>& job,
                                      const std::string& source_path, const std::string& extension,
                                      airprint::job_file_completion done) {
    // Forwards unchanged to the daemon, which answers through done.
    daemon_.make_job_filename(printer, job, source_path, extension, std::move(done));
}

void airprint_host::discard_job_file(const rivlet::smart_ref<tavrel::printer::job>& job) {
    // job must not be null: it is dereferenced here, and only its oid reaches the daemon.
    daemon_.discard_job_file(job->oid);
}

void airprint_host::print_file(const rivlet::smart_ref<tavrel::printer>& printer,
                               const rivlet::smart_ref<tavrel::printer::job>& job, bool preflight,
                               state_completion completion) {
    // preflight and the completion go unchanged to the daemon's print_file.
    daemon_.print_file(printer, job, preflight, std::move(completion));
}

void airprint_host::cancel_job(std::int64_t job_oid, std::int32_t end_state,
                               airprint::cancel_completion done) {
    daemon_.cancel_job(job_oid, end_state, std::move(done));
}

std::string airprint_host::why_aborted(std::int64_t job_oid) {
    return daemon_.why_aborted(job_oid);
}

std::function<void()> airprint_host::watch_bonjour(std::function<void(bool running)> subscriber) {
    // subscriber is called with whether the Bonjour service is running.
    const std::shared_ptr<mDNSResponder::notifier> watcher = mDNSResponder::on_change(std::move(subscriber));
    // The returned function holds the notifier alive through its capture; calling it stops the
    // notifications.
    return [watcher] { watcher->stop(); };
}

} // namespace tavrel
