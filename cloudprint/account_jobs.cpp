// A Cloud Print account's jobs: fetching a cloud printer's queue, downloading each job's document into
// a private spool file and its ticket, turning it into a local job on the daemon's print road, and
// reporting every state of the print task back as control calls.
#include "account.h"

#include "cloud_reply.h"
#include "cloudprint.h"

#include "Rivlet/RVAddress.h"
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVURI.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

namespace cloudprint {

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace json = rivlet::json;

// Every cloud job names this port of its origin address.
constexpr std::uint16_t job_origin_port = 80;

// Used as the error text of control calls: the 500 text when the print road lacks a function or
// cannot make the job file, the 501 text when the job row cannot be saved.
const char* const internal_error_500 = "An internal error prevented this operation from completing (500)";
const char* const internal_error_501 = "An internal error prevented this operation from completing (501)";
// How a job that the cloud keeps ends here: the service's storage could not take it now.
constexpr rivlet::status stays_with_cloud = rivlet::error::write_failed;

// A document or ticket address for the log, without its query.
std::string shown(const std::string& address) {
    return gcp::loggable(rivlet::uri(address));
}

// The media type of a Content-Type value: no parameters, lower case.
std::string media_type(const std::string& content_type) {
    // For example, "Application/PDF ; charset=binary" is cut at the ';', trimmed to
    // "Application/PDF" and lowered to "application/pdf". A value with no ';' is kept whole.
    std::string type = content_type.substr(0, content_type.find(';'));
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(static_cast<unsigned char>(type.back())))
        type.pop_back();
    // This trims leading blanks; the loop above trims trailing ones.
    type.erase(type.begin(), std::find_if(type.begin(), type.end(), [&blank](char c) {
                   return !blank(static_cast<unsigned char>(c));
               }));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

// media_type is matched against the download's Content-Type, format is set on the job, and
// extension is handed to the job file's name.
struct format_entry {
    const char* media_type;
    const char* format;
    const char* extension;
};
// Both spellings of JPEG map to one job format.
const format_entry printable_formats[] = {
    {"application/pdf", "application/pdf", ".pdf"},
    {"image/jpeg", "image/jpeg", ".jpg"},
    {"image/jpg", "image/jpeg", ".jpg"},
};

} // namespace

// It is shared by the download closures and the job-file step, so the file lives exactly as long
// as some step may still need it.
struct account::spooled_document {
    std::string path;
    std::ofstream file;
    // The download's end has been handled.
    bool ended = false;
    // The document is the job's file now.
    bool moved = false;

    // The stream is closed before the file is removed.
    ~spooled_document() {
        if (file.is_open())
            file.close();
        if (!moved && !path.empty())
            std::remove(path.c_str());
    }
};

void account::check_for_jobs(const smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                             completion done) {
    // A null printer fails at once, without taking any key.
    if (!printer) {
        done(rivlet::error::bad_parameters);
        return;
    }
    const std::weak_ptr<char> alive = m_alive;
    // Jobs that stayed with the cloud are fetched again once this check has ended.
    const auto fetch_again = std::make_shared<bool>(false);
    // The key is per printer uuid: while one check runs, a second check for the same printer, such
    // as one triggered by a push, is dropped.
    const std::shared_ptr<rivlet::async_status> operation =
        lock("check_for_jobs-" + printer->uuid,
             [this, alive, fetch_again, printer, cloud_id, done = std::move(done)](rivlet::status result) {
                 // The caller hears first. Only then, if a job stayed with the cloud, is a fresh
                 // check queued sync_retry_ms later, behind an alive check.
                 done(result);
                 if (!*fetch_again || alive.expired())
                     return;
                 rivlet::runloop::instance()->dispatch_after(
                     sync_retry_ms, [this, alive, printer, cloud_id](void*) {
                         if (!alive.expired())
                             check_for_jobs(printer, cloud_id, [](rivlet::status) {});
                     });
             });
    if (!operation)
        return;
    m_gcp->fetch(cloud_id, [this, alive, operation, fetch_again,
                            printer](rivlet::status result, const smart_ref<json::value>& reply) {
        if (alive.expired())
            return;
        if (result != rivlet::error::none) {
            RV_LOG(rivlet::log::error, "fetch for printer %s with account %s failed",
                   printer->display_name.c_str(), m_user.c_str());
            // A failed fetch ends the check with its status, and no job is started.
            operation->set_status(result);
            return;
        }
        for (json::value* cloud_job : reply::elements(reply::member(reply.get(), "jobs"))) {
            const std::string id = reply::text(cloud_job, "id");
            // A job without id could never be reported.
            if (id.empty() || cloud_job->type() != json::object_type)
                continue;
            // A job still printing from an earlier fetch is not started twice.
            if (std::find(m_jobs_in_progress.begin(), m_jobs_in_progress.end(), id) !=
                m_jobs_in_progress.end())
                continue;
            // The id is listed before print starts and removed in print's completion; when the
            // account is gone, the list is left alone.
            m_jobs_in_progress.push_back(id);
            print(printer, *cloud_job, [this, alive, operation, fetch_again, id](rivlet::status ended) {
                if (!alive.expired())
                    m_jobs_in_progress.erase(
                        std::find(m_jobs_in_progress.begin(), m_jobs_in_progress.end(), id));
                // Any job that stays with the cloud makes the whole check fetch again once it
                // ends.
                if (ended == stays_with_cloud)
                    *fetch_again = true;
                // Each job's result goes into operation, so the check ends with the last failure
                // or 0.
                operation->set_status(ended);
            });
        }
    });
}

void account::report(const std::string& cloud_job_id, int job_status, int error_code,
                     const std::string& message, const std::shared_ptr<rivlet::async_status>& stage) {
    // The stage ends with the control call's status, not the job's error. A failure reported this
    // way ends with 0 if the cloud accepted the report.
    m_gcp->control(
        cloud_job_id, job_status, error_code, message,
        [stage](rivlet::status result, const smart_ref<json::value>&) { stage->set_status(result); });
}

void account::print(const smart_ref<tavrel::printer>& printer, json::value& cloud_job, completion done) {
    const std::string id = reply::text(&cloud_job, "id");
    const std::string title = reply::text(&cloud_job, "title");
    const std::string file_url = reply::text(&cloud_job, "fileUrl");
    const std::string ticket_url = reply::text(&cloud_job, "ticketUrl");
    const std::string owner = reply::text(&cloud_job, "ownerId");
    // Every path below ends either by setting this status or by a report into it.
    const auto job_status = std::make_shared<rivlet::async_status>(std::move(done));

    // A new private file of the spool folder: nobody else can have placed or linked it first.
    const auto document = std::make_shared<spooled_document>();
    // The print road's temp_file_name may be unset; an empty path then fails below.
    if (manager::road().temp_file_name)
        document->path = manager::road().temp_file_name();
    if (!document->path.empty())
        document->file.open(document->path, std::ios::binary | std::ios::trunc);
    if (document->path.empty() || !document->file.is_open()) {
        RV_LOG(rivlet::log::error, "unable to open temporary file %s", document->path.c_str());
        report(id, gcp::error, -1, "unable to open file", job_status);
        return;
    }

    const std::weak_ptr<char> alive = m_alive;
    // This is called once for each piece of the body, with data set, and then once more with data
    // null when the answer ends.
    m_gcp->download_file(file_url, [this, alive, job_status, document, printer, id, title, owner, file_url,
                                    ticket_url](const smart_ref<rivlet::http::response>& answer,
                                                const unsigned char* data, std::size_t length) {
        if (alive.expired())
            return;
        if (data != nullptr) {
            // Pieces of any other answer are dropped.
            if (answer && answer->status == 200)
                document->file.write(reinterpret_cast<const char*>(data),
                                     static_cast<std::streamsize>(length));
            return;
        }
        // ended makes a second end call do nothing, so the job is reported and continued only
        // once.
        if (document->ended)
            return;
        document->ended = true;
        if (!answer) {
            RV_LOG(rivlet::log::error, "no response while trying to download file %s",
                   shown(file_url).c_str());
            report(id, gcp::error, -1, "no response while trying to download file", job_status);
            return;
        }
        // Kept for the ticket's error report. By then it is always 200, since any other status
        // returned above.
        const int http_status = static_cast<int>(answer->status);
        if (http_status != 200) {
            RV_LOG(rivlet::log::error, "error %d while trying to download file %s", http_status,
                   shown(file_url).c_str());
            report(id, gcp::error, http_status, "unable to download file", job_status);
            return;
        }
        // Closing flushes the stream, so fail() also catches a write of any earlier piece that
        // went wrong.
        document->file.close();
        if (document->file.fail()) {
            RV_LOG(rivlet::log::error, "unable to write temporary file %s", document->path.c_str());
            report(id, gcp::error, -1, "unable to open file", job_status);
            return;
        }
        // The format comes from the document's answer, not from the ticket.
        const std::string content_type = answer->header("Content-Type");
        m_gcp->download_job(ticket_url, [this, alive, job_status, document, printer, id, title, owner,
                                         ticket_url, content_type, http_status](
                                            rivlet::status result, const smart_ref<json::value>& ticket) {
            if (alive.expired())
                return;
            if (result != rivlet::error::none) {
                RV_LOG(rivlet::log::error, "no response while trying to download job description %s",
                       shown(ticket_url).c_str());
                report(id, gcp::error, -1, "no response while trying to download job description",
                       job_status);
                return;
            }
            // A missing ticket and a JSON null are treated alike.
            if (!ticket || ticket->type() == json::null_type) {
                RV_LOG(rivlet::log::error, "error %d while trying to download job description %s",
                       http_status, shown(ticket_url).c_str());
                report(id, gcp::error, http_status, "unable to download job description", job_status);
                return;
            }
            really_print(*ticket, printer, id, title, owner, document, content_type,
                         [job_status](rivlet::status printed) { job_status->set_status(printed); });
        });
    });
}

void account::really_print(json::value& ticket, const smart_ref<tavrel::printer>& printer,
                           const std::string& cloud_job_id, const std::string& title,
                           const std::string& owner, const std::shared_ptr<spooled_document>& document,
                           const std::string& content_type, completion done) {
    const auto stage = std::make_shared<rivlet::async_status>(std::move(done));
    // The job row records its printer, start time, origin address and port, owner and title, plus
    // the namespace oid and cloud job id so it can be traced back to this account's cloud job.
    const auto job = make_ref<tavrel::printer::job>();
    job->set_state(tavrel::pending);
    job->set_printer_id(printer->oid);
    job->set_start_time(static_cast<std::int64_t>(std::time(nullptr)));
    job->set_addr(make_ref<rivlet::ip::endpoint>(
        make_ref<rivlet::ip::address>(m_gcp->configuration().job_origin), job_origin_port));
    job->set_username(owner);
    job->set_name(title);
    (*job)["gcp-namespace"] = std::to_string(oid());
    (*job)["gcp-id"] = cloud_job_id;

    const std::string type = media_type(content_type);
    const format_entry* known = nullptr;
    // The media types in the table are distinct, so at most one entry matches.
    for (const format_entry& entry : printable_formats)
        if (type == entry.media_type)
            known = &entry;
    if (known == nullptr)
        RV_LOG(rivlet::log::error, "invalid mimetype for cloudprint job!");
    // An unknown type still becomes a job: the print task refuses what it cannot print.
    job->set_format(known != nullptr ? known->format : type);
    // An unknown type gives a file with no extension.
    const std::string extension = known != nullptr ? known->extension : "";

    if (!manager::road().make_job_filename) {
        RV_LOG(rivlet::log::error, "unable to make job file");
        report(cloud_job_id, gcp::error, -1, internal_error_500, stage);
        return;
    }
    // The ticket is the caller's: what the job takes of it is read now.
    const json::value* page_size = reply::member(&ticket, "PageSize");
    // A PageSize that is not a string still counts as sized, but leaves wanted empty.
    const bool sized = page_size != nullptr;
    const std::string wanted =
        sized && page_size->type() == json::string_type ? page_size->as_string() : std::string();
    const std::weak_ptr<char> alive = m_alive;
    // The road takes the spooled file under the job's own name; only a made file becomes the
    // job's.
    manager::road().make_job_filename(
        printer, job, document->path, extension,
        [this, alive, printer, job, document, sized, wanted, cloud_job_id,
         stage](print_road::job_file_result result, const std::string& message) {
            if (alive.expired())
                return;
            switch (result) {
            case print_road::job_file_result::made:
                // From here the file belongs to the job, so the document's destructor leaves it in
                // place.
                document->moved = true;
                break;
            case print_road::job_file_result::storage_busy:
                // Not the job's end: the cloud keeps it, and it is fetched again.
                RV_LOG(rivlet::log::warning, "cloud job %s stays with the cloud: %s", cloud_job_id.c_str(),
                       message.c_str());
                // No control call is sent here. The document is not marked moved, so its spool
                // file is removed once the last holder lets go, and check_for_jobs fetches again.
                stage->set_status(stays_with_cloud);
                return;
            case print_road::job_file_result::folder_silent:
                RV_LOG(rivlet::log::error, "unable to make job file: %s", message.c_str());
                report(cloud_job_id, gcp::error, -1, message, stage);
                return;
            case print_road::job_file_result::failed:
                RV_LOG(rivlet::log::error, "unable to make job file");
                report(cloud_job_id, gcp::error, -1, internal_error_500, stage);
                return;
            }
            if (sized) {
                for (const smart_ref<tavrel::printer::media>& medium : printer->media_sizes) {
                    // The first medium whose display name equals the ticket's PageSize is used.
                    if (medium && medium->display_name == wanted) {
                        job->set_media(medium);
                        break;
                    }
                }
            }
            // A printer without media gives none: the task keeps the queue's paper.
            if (!job->media())
                job->set_media(printer->default_media());

            // The row is saved only after the media is chosen, so the saved job already carries
            // it.
            if (!job->save(false)) {
                RV_LOG(rivlet::log::error, "unable to save job");
                // No job row names the file: it goes, from the folder it was made in.
                if (manager::road().discard_job_file)
                    manager::road().discard_job_file(job);
                report(cloud_job_id, gcp::error, -1, internal_error_501, stage);
                return;
            }
            if (!manager::road().print_file) {
                RV_LOG(rivlet::log::error, "no print road for cloud jobs");
                report(cloud_job_id, gcp::error, -1, internal_error_500, stage);
                return;
            }
            // The callback runs on each state change of the task. Each state's control call holds
            // the same stage, so the job ends after its last reported state.
            manager::road().print_file(printer, job, false,
                                       [this, alive, cloud_job_id, stage](int state, int) {
                                           if (!alive.expired())
                                               print_task_changed(cloud_job_id, state, stage);
                                       });
        });
}

void account::print_task_changed(const std::string& cloud_job_id, int state,
                                 const std::shared_ptr<rivlet::async_status>& stage) {
    // For example, processing is reported as in_progress, both canceled and completed as done, and
    // aborted as error with code 0. Any other state sends no call.
    switch (state) {
    case tavrel::pending:
    case tavrel::pending_held:
    case tavrel::processing:
    case tavrel::processing_stopped:
        report(cloud_job_id, gcp::in_progress, 0, "", stage);
        break;
    case tavrel::canceled:
    case tavrel::completed:
        report(cloud_job_id, gcp::done, 0, "", stage);
        break;
    case tavrel::aborted:
        report(cloud_job_id, gcp::error, 0, "", stage);
        break;
    default:
        break;
    }
}

} // namespace cloudprint
