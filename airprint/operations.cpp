// The query and control operations of the IPP server: Get-Printer-Attributes, Get-Job-Attributes,
// Get-Jobs and Cancel-Job, with the requested-attributes groups and the job a request names.
#include "request.h"

#include "host.h"
#include "job.h"
#include "print_job.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "job_queries.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <vector>

namespace airprint {

namespace {

// A canceled job's answer: successful-ok alone.
void answer_canceled(const request& canceled, const request::respond_function& respond) {
    ipp_t* reply = canceled.new_ipp_reply();
    if (reply == nullptr)
        return canceled.answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to alloc attrs");
    respond(canceled.ipp_response(reply), false);
}

struct attribute_group {
    const char* name;
    std::vector<const char*> members;
};

const attribute_group attribute_groups[] = {
    {"job-template",
     {"auth-info",
      "copies",
      "copies-default",
      "copies-supported",
      "finishings",
      "finishings-default",
      "finishings-supported",
      "job-hold-until",
      "job-hold-until-default",
      "job-hold-until-supported",
      "job-priority",
      "job-priority-default",
      "job-priority-supported",
      "job-sheets",
      "job-sheets-default",
      "job-sheets-supported",
      "media",
      "media-col",
      "media-col-default",
      "media-col-ready",
      "media-col-supported",
      "media-default",
      "media-ready",
      "media-size-supported",
      "media-source-supported",
      "media-supported",
      "media-type-supported",
      "multiple-document-handling",
      "multiple-document-handling-default",
      "multiple-document-handling-supported",
      "number-up",
      "number-up-default",
      "number-up-supported",
      "orientation-requested",
      "orientation-requested-default",
      "orientation-requested-supported",
      "page-ranges",
      "page-ranges-supported",
      "print-color-mode",
      "print-color-mode-default",
      "print-color-mode-supported",
      "printer-resolution",
      "printer-resolution-default",
      "printer-resolution-supported",
      "print-quality",
      "print-quality-default",
      "print-quality-supported",
      "sides",
      "sides-default",
      "sides-supported"}},
    {"job-description",
     {"date-time-at-completed",
      "date-time-at-creation",
      "date-time-at-processing",
      "job-detailed-int32_t-message",
      "job-document-access-errors",
      "job-id",
      "job-impressions",
      "job-impressions-completed",
      "job-k-octets",
      "job-k-octets-processed",
      "job-media-sheets",
      "job-media-sheets-completed",
      "job-message-from-operator",
      "job-more-info",
      "job-name",
      "job-originating-user-name",
      "job-printer-up-time",
      "job-printer-uri",
      "job-state",
      "job-state-message",
      "job-state-reasons",
      "job-uri",
      "number-of-documents",
      "number-of-intervening-jobs",
      "output-device-assigned",
      "time-at-completed",
      "time-at-creation",
      "time-at-processing"}},
    {"printer-description",
     {"auth-info-required",
      "charset-configured",
      "charset-supported",
      "color-supported",
      "compression-supported",
      "document-format-default",
      "document-format-supported",
      "generated-natural-language-supported",
      "ipp-versions-supported",
      "job-impressions-supported",
      "job-k-octets-supported",
      "job-media-sheets-supported",
      "multiple-document-jobs-supported",
      "multiple-operation-time-out",
      "natural-language-configured",
      "notify-attributes-supported",
      "notify-lease-duration-default",
      "notify-lease-duration-supported",
      "notify-max-events-supported",
      "notify-events-default",
      "notify-events-supported",
      "notify-pull-method-supported",
      "notify-schemes-supported",
      "operations-supported",
      "pages-per-minute",
      "pages-per-minute-color",
      "pdl-override-supported",
      "printer-alert",
      "printer-alert-description",
      "printer-current-time",
      "printer-driver-installer",
      "printer-info",
      "printer-is-accepting-jobs",
      "printer-location",
      "printer-make-and-model",
      "printer-message-from-operator",
      "printer-more-info",
      "printer-more-info-manufacturer",
      "printer-name",
      "printer-state",
      "printer-state-message",
      "printer-state-reasons",
      "printer-up-time",
      "printer-uri-supported",
      "queued-job-count",
      "reference-uri-schemes-supported",
      "uri-authentication-supported",
      "uri-security-supported"}},
    {"printer-defaults",
     {"copies-default", "document-format-default", "finishings-default", "job-hold-until-default",
      "job-priority-default", "job-sheets-default", "media-default", "media-col-default", "number-up-default",
      "orientation-requested-default", "sides-default"}},
    {"subscription-template",
     {"notify-attributes", "notify-charset", "notify-events", "notify-lease-duration",
      "notify-natural-language", "notify-pull-method", "notify-recipient-uri", "notify-time-interval",
      "notify-user-data"}},
};

// Room made for a Get-Printer-Attributes answer up front: "all" of a printer with a few media.
constexpr std::size_t answer_reserve = 64 * 1024;

// What Get-Jobs tells of each job when the client names nothing (RFC 8011 4.2.6.1).
const char* const job_summary[] = {"job-id", "job-uri"};

// The job states each "which-jobs" value selects, and whether the newest come first: finished jobs are
// listed newest to oldest (RFC 8011 4.2.6.1), so that a limit keeps the recent ones; so are all jobs,
// of which only the newest are listed anyway (job::most_listed).
struct which_jobs_entry {
    const char* keyword;
    std::vector<std::int32_t> states;
    bool newest_first;
};
const which_jobs_entry which_jobs_table[] = {
    {"not-completed",
     {tavrel::pending, tavrel::pending_held, tavrel::processing, tavrel::processing_stopped},
     false},
    {"completed", {tavrel::canceled, tavrel::aborted, tavrel::completed}, true},
    {"all",
     {tavrel::pending, tavrel::pending_held, tavrel::processing, tavrel::processing_stopped, tavrel::canceled,
      tavrel::aborted, tavrel::completed},
     true},
    {"aborted", {tavrel::aborted}, true},
    {"canceled", {tavrel::canceled}, true},
    {"pending", {tavrel::pending}, false},
    {"pending-held", {tavrel::pending_held}, false},
    {"processing", {tavrel::processing}, false},
    {"processing-stopped", {tavrel::processing_stopped}, false},
};

int compare_names(void* first, void* second, void*) {
    return std::strcmp(static_cast<const char*>(first), static_cast<const char*>(second));
}

cups_array_t* job_summary_set() {
    cups_array_t* set = cupsArrayNew(compare_names, nullptr);
    if (set == nullptr)
        return nullptr;
    for (const char* name : job_summary)
        cupsArrayAdd(set, const_cast<char*>(name));
    return set;
}

// The IPP job-state keyword of a job state, for status messages.
const char* state_name(std::int32_t state) {
    switch (state) {
    case tavrel::canceled:
        return "canceled";
    case tavrel::aborted:
        return "aborted";
    case tavrel::completed:
        return "completed";
    default:
        return "active";
    }
}

} // namespace

cups_array_t* request::requested_attributes() const {
    ipp_attribute_t* requested = ippFindAttribute(message_, "requested-attributes", IPP_TAG_KEYWORD);
    if (requested == nullptr)
        return nullptr;
    // Each group is expanded once and each name taken once, however often the client repeats them:
    // libcups's sorted insert walks past every equal name already in the array, and a set filled in
    // ascending order takes each name at its end.
    std::vector<const char*> names;
    bool expanded[std::size(attribute_groups)] = {};
    const int count = ippGetCount(requested);
    for (int i = 0; i < count; ++i) {
        const char* value = ippGetString(requested, i, nullptr);
        if (value == nullptr)
            continue;
        std::size_t group = 0;
        while (group < std::size(attribute_groups) && std::strcmp(attribute_groups[group].name, value) != 0)
            ++group;
        if (group == std::size(attribute_groups)) {
            names.push_back(value);
        } else if (!expanded[group]) {
            expanded[group] = true;
            names.insert(names.end(), attribute_groups[group].members.begin(),
                         attribute_groups[group].members.end());
        }
    }
    const auto before = [](const char* first, const char* second) { return std::strcmp(first, second) < 0; };
    const auto same = [](const char* first, const char* second) { return std::strcmp(first, second) == 0; };
    std::sort(names.begin(), names.end(), before);
    names.erase(std::unique(names.begin(), names.end(), same), names.end());
    // "all" alone, however often, asks for everything; beside other names it stays in the set, which
    // then still names what is sent only when named (object::is_requested).
    if (names.size() == 1 && std::strcmp(names.front(), "all") == 0)
        return nullptr;
    cups_array_t* set = cupsArrayNew(compare_names, nullptr);
    if (set == nullptr)
        return nullptr;
    for (const char* name : names)
        cupsArrayAdd(set, const_cast<char*>(name));
    return set;
}

std::int64_t request::target_job_id() const {
    ipp_attribute_t* job_uri = ippFindAttribute(message_, "job-uri", IPP_TAG_URI);
    if (job_uri != nullptr) {
        // Paths are compared, not URI texts: the client may name the host differently.
        const char* text = ippGetString(job_uri, 0, nullptr);
        const rivlet::uri parsed(text != nullptr ? text : "");
        const std::size_t slash = parsed.path.rfind('/');
        if (!printer || slash == std::string::npos || !printer->answers_path(parsed.path.substr(0, slash)))
            return 0;
        const std::string id = parsed.path.substr(slash + 1);
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        errno = 0;
        const long long value = std::strtoll(id.c_str(), nullptr, 10);
        return errno == 0 ? value : 0;
    }
    ipp_attribute_t* job_id = ippFindAttribute(message_, "job-id", IPP_TAG_INTEGER);
    return job_id != nullptr ? ippGetInteger(job_id, 0) : 0;
}

bool request::answer_written(const respond_function& respond,
                             const std::function<bool(std::string& out)>& write_groups) const {
    if (rivlet::get_log_level() >= rivlet::log::debug)
        return false;
    std::string bytes;
    bytes.reserve(answer_reserve);
    if (!write_reply_head(bytes) || !write_groups(bytes))
        return false;
    bytes.push_back(static_cast<char>(IPP_TAG_END));
    respond(rivlet::make_ref<response>(version_major, version_minor, std::move(bytes), keep_alive), false);
    return true;
}

void request::get_printer_attributes(const respond_function& respond) {
    airprint::object::printAttributes("get_printer_attributes request", message_);
    cups_array_t* requested = requested_attributes();
    // The answer is written from the printer's serialised attributes.
    if (answer_written(respond, [&](std::string& bytes) {
            return printer->write_attributes(requested, client_host(),
                                             static_cast<std::int32_t>(std::time(nullptr)), bytes);
        })) {
        cupsArrayDelete(requested);
        return;
    }
    ipp_t* reply = new_ipp_reply();
    if (reply == nullptr) {
        cupsArrayDelete(requested);
        RV_LOG(rivlet::log::error, "Unable to create attrs");
        return answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to alloc attrs");
    }
    printer->add_attributes(requested, reply, client_host());
    cupsArrayDelete(requested);
    airprint::object::printAttributes("get_printer_attributes response", reply);
    respond(ipp_response(reply), false);
}

void request::get_job_attributes(const respond_function& respond) {
    RV_LOG(rivlet::log::debug, "get_job_attributes request");
    const std::int64_t id = target_job_id();
    const rivlet::smart_ref<tavrel::printer::job> row = id > 0 ? tavrel::printer::job::find(id) : nullptr;
    // Only the target printer's jobs: another printer's job is not found here.
    if (!row || row->printer_id() != static_cast<std::int64_t>(printer->id))
        return answer(respond, IPP_STATUS_ERROR_NOT_FOUND, false, "job not found.");
    // On a secure printer a job is shown whole only to its owner, proven by the logon check of the
    // credentials offered over TLS (in the clear they are not checked); the check runs off the run loop,
    // then this operation again. Anyone else is answered too, with what tells nothing of the owner.
    const bool secure = is_secure();
    if (secure && logon_ == logon::unchecked && over_tls() && !user.empty() && !password.empty())
        return after_logon(respond, &request::get_job_attributes);
    const auto controller = rivlet::make_ref<job>(static_cast<std::uint64_t>(id), printer);
    if (secure && !(logon_ == logon::passed && user == row->username()))
        controller->withhold_private();
    if (!controller->setup_attributes()) {
        RV_LOG(rivlet::log::error, "Unable to create job controller");
        return answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to create job controller");
    }
    // Every attribute unless the client names some: RFC 8011 requires job-printer-uri, job-name,
    // job-originating-user-name and the times, which a fixed summary left out.
    cups_array_t* set = requested_attributes();
    ipp_t* reply = new_ipp_reply();
    if (reply == nullptr) {
        cupsArrayDelete(set);
        RV_LOG(rivlet::log::error, "Unable to create attrs");
        return answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to alloc attrs");
    }
    controller->add_attributes(set, reply, client_host());
    cupsArrayDelete(set);
    airprint::object::printAttributes("get_job_attributes response", reply);
    respond(ipp_response(reply), false);
}

void request::get_jobs(const respond_function& respond) {
    RV_LOG(rivlet::log::debug, "get_jobs request");
    ipp_attribute_t* which = ippFindAttribute(message_, "which-jobs", IPP_TAG_KEYWORD);
    const char* keyword = which != nullptr ? ippGetString(which, 0, nullptr) : "not-completed";
    const which_jobs_entry* selected = nullptr;
    for (const which_jobs_entry& entry : which_jobs_table)
        if (keyword != nullptr && std::strcmp(entry.keyword, keyword) == 0)
            selected = &entry;
    if (selected == nullptr)
        return answer(respond, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, false,
                      "which-jobs \"%s\" not supported.",
                      rivlet::log_text(keyword != nullptr ? keyword : "").c_str());
    ipp_attribute_t* limit_attribute = ippFindAttribute(message_, "limit", IPP_TAG_INTEGER);
    const int limit = limit_attribute != nullptr ? ippGetInteger(limit_attribute, 0) : 0;
    if (limit_attribute != nullptr && limit < 1)
        return answer(respond, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, false, "limit %d not supported.",
                      limit);

    // "my-jobs": the jobs of the authenticated user, else of the one the request names.
    ipp_attribute_t* my_jobs = ippFindAttribute(message_, "my-jobs", IPP_TAG_BOOLEAN);
    const bool only_mine = my_jobs != nullptr && ippGetBoolean(my_jobs, 0) != 0;
    // On a secure printer a name alone proves nothing: "my-jobs" takes the credentials Print-Job takes,
    // and credentials offered over TLS are checked (off the run loop, then this operation runs again)
    // so that their user's own jobs are listed whole; every other job shows only what tells nothing of
    // its owner.
    const bool secure = is_secure();
    if (secure && logon_ == logon::unchecked) {
        if (only_mine && !over_tls())
            return require_tls(respond);
        if (only_mine && !has_credentials(respond))
            return;
        if (over_tls() && !user.empty() && !password.empty())
            return after_logon(respond, &request::get_jobs);
    }
    const bool proven = logon_ == logon::passed;
    const std::string requesting_user = job_owner(*this);

    tavrel::jobs::selection which_rows;
    which_rows.printer_oid = static_cast<std::int64_t>(printer->id);
    which_rows.states = selected->states;
    which_rows.newest_first = selected->newest_first;
    which_rows.limit = limit;
    which_rows.newest = job::most_listed;
    which_rows.only_user = only_mine;
    which_rows.username = requesting_user;
    // A job without an originating user is nobody's.
    if (only_mine && requesting_user.empty())
        which_rows.states.clear();
    const bool names_some = ippFindAttribute(message_, "requested-attributes", IPP_TAG_KEYWORD) != nullptr;
    cups_array_t* set = names_some ? requested_attributes() : job_summary_set();
    if (!names_some && set == nullptr) {
        RV_LOG(rivlet::log::error, "Unable to create attrs");
        return answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to alloc attrs");
    }
    const std::string host_name = client_host();
    // Each listed job as a controller of the row just read, which shows only what its owner may see.
    const auto each_job = [&](const std::function<bool(const rivlet::smart_ref<job>&)>& take) {
        for (tavrel::printer::job::cursor rows = tavrel::jobs::of_printer(which_rows); rows.get();
             rows.next()) {
            const auto controller = rivlet::make_ref<job>(rows.get(), printer);
            if (secure && !(proven && user == rows.get()->username()))
                controller->withhold_private();
            if (!take(controller))
                return false;
        }
        return true;
    };
    // Hundreds of jobs are written straight into the answer's bytes, unless a value is too long for it.
    const auto up_time = static_cast<std::int32_t>(std::time(nullptr));
    if (answer_written(respond, [&](std::string& bytes) {
            return each_job([&](const rivlet::smart_ref<job>& listed) {
                return listed->write_attributes(set, host_name, up_time, bytes);
            });
        })) {
        cupsArrayDelete(set);
        return;
    }
    ipp_t* reply = new_ipp_reply();
    if (reply == nullptr) {
        cupsArrayDelete(set);
        RV_LOG(rivlet::log::error, "Unable to create attrs");
        return answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to alloc attrs");
    }
    int listed = 0;
    each_job([&](const rivlet::smart_ref<job>& controller) {
        if (!controller->setup_attributes())
            return true;
        if (listed++ > 0)
            ippAddSeparator(reply);
        controller->add_attributes(set, reply, host_name);
        return true;
    });
    cupsArrayDelete(set);
    airprint::object::printAttributes("get_jobs response", reply);
    respond(ipp_response(reply), false);
}

void request::cancel_job(const respond_function& respond) {
    RV_LOG(rivlet::log::debug, "cancel_job request");
    const std::int64_t id = target_job_id();
    const rivlet::smart_ref<tavrel::printer::job> row = id > 0 ? tavrel::printer::job::find(id) : nullptr;
    if (!row || row->printer_id() != static_cast<std::int64_t>(printer->id))
        return answer(respond, IPP_STATUS_ERROR_NOT_FOUND, false, "Job not found.");
    // On a secure printer only the job's own user, proven by the password, cancels it.
    if (is_secure()) {
        if (!logon_passes_or_challenge(respond)) {
            RV_LOG(rivlet::log::warning, "cancel of job %lld refused: the logon of '%s' failed",
                   static_cast<long long>(id), rivlet::log_text(user).c_str());
            return;
        }
        if (user != row->username())
            return answer(respond, IPP_STATUS_ERROR_FORBIDDEN, false, "Not your job.");
    }
    // A job that has ended, canceled ones too, cannot be canceled (RFC 8011 4.3.3).
    const std::int32_t state = row->state();
    if (tavrel::is_final_state(state))
        return answer(respond, IPP_STATUS_ERROR_NOT_POSSIBLE, false, "Job #%lld is already %s.",
                      static_cast<long long>(id), state_name(state));
    if (host_ == nullptr) {
        row->set_state(tavrel::canceled);
        row->set_end_time(static_cast<std::int64_t>(std::time(nullptr)));
        if (!row->save(false))
            return answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to cancel the job.");
        return answer_canceled(*this, respond);
    }
    // Canceled only where its document has not gone beyond a cancel's reach, and told only once it is.
    const rivlet::smart_ref<request> self(this);
    host_->cancel_job(id, tavrel::canceled, [self, respond, id](cancel_result result, int job_state) {
        switch (result) {
        case cancel_result::canceled:
            return answer_canceled(*self, respond);
        case cancel_result::too_late:
            if (tavrel::is_final_state(job_state))
                return self->answer(respond, IPP_STATUS_ERROR_NOT_POSSIBLE, false, "Job #%lld is already %s.",
                                    static_cast<long long>(id), state_name(job_state));
            return self->answer(respond, IPP_STATUS_ERROR_NOT_POSSIBLE, false,
                                "Job #%lld is being printed and can no longer be canceled.",
                                static_cast<long long>(id));
        case cancel_result::storage_busy:
            return self->answer(respond, IPP_STATUS_ERROR_BUSY, false, "%s", storage_busy_message);
        case cancel_result::storage_full:
            return self->answer(respond, IPP_STATUS_ERROR_BUSY, false, "%s", storage_full_message);
        case cancel_result::not_confirmed:
            return self->answer(respond, IPP_STATUS_ERROR_BUSY, false,
                                "the printer has not yet told whether job #%lld is canceled",
                                static_cast<long long>(id));
        case cancel_result::storage_failing:
            return self->answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "%s", storage_failing_message);
        case cancel_result::failed:
            break;
        }
        RV_LOG(rivlet::log::error, "unable to cancel job %lld", static_cast<long long>(id));
        self->answer(respond, IPP_STATUS_ERROR_INTERNAL, false, "Unable to cancel the job.");
    });
}

} // namespace airprint
