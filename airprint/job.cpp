// A print job's static attributes, built from its row, and the state, reasons and times added to
// each answer.
#include "job.h"

#include "Rivlet/RVLog.h"

#include <ctime>
#include <string_view>

namespace airprint {

namespace {

// The bound handed to name_value for job-name and job-originating-user-name, in both
// setup_attributes and write_attributes, so the message answer and the byte answer carry the same
// text.
constexpr std::size_t max_name_value = 255;

// One row of the table that state_reason searches in order: a stored job state and the
// job-state-reasons keyword reported for it.
struct state_reason_entry {
    std::int32_t state;
    const char* keyword;
};
// A held job and a state we do not know still get the required job-state-reasons: "none".
constexpr state_reason_entry state_reasons[] = {
    {tavrel::pending, "none"},
    {tavrel::pending_held, "none"},
    {tavrel::processing, "job-printing"},
    {tavrel::processing_stopped, "job-stopped"},
    {tavrel::canceled, "job-canceled-by-user"},
    {tavrel::aborted, "aborted-by-system"},
    {tavrel::completed, "job-completed-successfully"},
};

// Wall-clock seconds narrowed to int, used only by add_attributes as job-printer-up-time;
// write_attributes takes its up_time from the caller instead.
int now() {
    return static_cast<int>(std::time(nullptr));
}

// A time of the job as seconds (time-at-...) or as a date (date-time-at-...); no-value while the job
// has not reached the point the time marks (0).
void add_time(ipp_t* destination, const char* name, std::int64_t seconds) {
    // Zero and negative values both count as not reached. A pending job whose processing_time is
    // still 0 gets time-at-processing as an out-of-band no-value, not the integer 0.
    if (seconds > 0)
        ippAddInteger(destination, IPP_TAG_JOB, IPP_TAG_INTEGER, name, static_cast<int>(seconds));
    else
        ippAddOutOfBand(destination, IPP_TAG_JOB, IPP_TAG_NOVALUE, name);
}

// Same not-reached rule as add_time, but a positive time goes through ippTimeToDate and is added
// as an IPP dateTime value.
void add_date(ipp_t* destination, const char* name, std::int64_t seconds) {
    if (seconds > 0)
        ippAddDate(destination, IPP_TAG_JOB, name, ippTimeToDate(static_cast<time_t>(seconds)));
    else
        ippAddOutOfBand(destination, IPP_TAG_JOB, IPP_TAG_NOVALUE, name);
}

} // namespace

// Made from the oid alone: row_ stays null, so every find_job call reads the row from storage
// again.
job::job(std::uint64_t job_oid, const rivlet::smart_ref<airprint::printer>& owner)
    : object(job_oid), printer_(owner) {}

// The object id is taken from the row's oid, and row_ keeps the row, so find_job hands back this
// same row without a read.
job::job(const rivlet::smart_ref<tavrel::printer::job>& row,
         const rivlet::smart_ref<airprint::printer>& owner)
    : object(static_cast<std::uint64_t>(row->oid)), printer_(owner), row_(row) {}

job::~job() = default;

// Prefers the row given at construction. Otherwise it looks the row up by id each time, so a job
// deleted meanwhile gives null and the callers return early.
rivlet::smart_ref<tavrel::printer::job> job::find_job() const {
    if (row_)
        return row_;
    return tavrel::printer::job::find(static_cast<std::int64_t>(id));
}

// Without a printer the result is just "/" and the id, e.g. "/42". With one, a printer URI ending
// in "/printers/x" and id 42 give ".../printers/x/42".
std::string job::job_uri(const std::string& host) const {
    return (printer_ ? printer_->printer_uri(host) : std::string()) + "/" + std::to_string(id);
}

// A linear scan of state_reasons. A state missing from the table, as well as pending and held,
// yields "none", so job-state-reasons always has a value.
const char* job::state_reason(std::int32_t state) {
    for (const state_reason_entry& entry : state_reasons)
        if (entry.state == state)
            return entry.keyword;
    return "none";
}

// The old set is freed and cleared first, so a repeated call does not leak it, and any false
// return leaves attributes null rather than stale.
bool job::setup_attributes() {
    ippDelete(attributes);
    attributes = nullptr;
    const rivlet::smart_ref<tavrel::printer::job> row = find_job();
    if (!row || !printer_)
        return false;
    // Every step below either stores set into attributes or deletes it before returning false.
    ipp_t* set = ippNew();
    if (set == nullptr) {
        RV_LOG(rivlet::log::error, "ippNew() returned nullptr...out of memory?");
        return false;
    }
    // Withheld, the set holds only what tells nothing of the job's owner or its document.
    if (withheld_) {
        // The withheld set keeps only job-id and the two URIs. State and reasons still come from
        // add_attributes, which does not withhold them.
        ippAddInteger(set, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
        ippAddString(set, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr,
                     printer_->printer_uri().c_str());
        ippAddString(set, IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr, job_uri().c_str());
        attributes = set;
        return true;
    }
    // The full static set. write_attributes emits the same attributes in this same order so both
    // answers match.
    ippAddInteger(set, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", row->copies());
    ippAddString(set, IPP_TAG_JOB, IPP_TAG_MIMETYPE, "document-format", nullptr, row->format().c_str());
    ippAddInteger(set, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
    ippAddString(set, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr,
                 name_value(row->name(), max_name_value).c_str());
    ippAddString(set, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr,
                 name_value(row->username(), max_name_value).c_str());
    ippAddString(set, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr, printer_->printer_uri().c_str());
    ippAddString(set, IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr, job_uri().c_str());
    ippAddInteger(set, IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", row->print_quality());
    // A job stored without a medium reads back with an empty one: it has no size to tell.
    const rivlet::smart_ref<tavrel::printer::media> medium = row->media();
    if (medium && medium->width > 0 && medium->height > 0) {
        // Both are allocated before one check, so a single failure path deletes whatever was made,
        // together with set.
        ipp_t* collection = ippNew();
        ipp_t* size = ippNew();
        if (collection == nullptr || size == nullptr) {
            RV_LOG(rivlet::log::error, "ippNew() return nullptr...out of memory?");
            ippDelete(collection);
            ippDelete(size);
            ippDelete(set);
            return false;
        }
        // Width and height go straight from the stored medium into media-size, with the row's
        // margins added beside it in media-col.
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", medium->width);
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", medium->height);
        ippAddCollection(collection, IPP_TAG_ZERO, "media-size", size);
        ippDelete(size);
        const tavrel::printer::media::margin_set& margins = row->margins();
        ippAddInteger(collection, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-bottom-margin", margins.bottom);
        ippAddInteger(collection, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-left-margin", margins.left);
        ippAddInteger(collection, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-right-margin", margins.right);
        ippAddInteger(collection, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-top-margin", margins.top);
        ippAddCollection(set, IPP_TAG_JOB, "media-col", collection);
        ippDelete(collection);
    }
    // Only the seconds form of the creation time is static. date-time-at-creation is built per
    // answer in add_attributes.
    ippAddInteger(set, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-creation", static_cast<int>(row->start_time()));
    attributes = set;
    return true;
}

void job::add_attributes(cups_array_t* requested, ipp_t* destination, const std::string& client_host) {
    std::vector<attribute_override> overrides;
    // With a client host, both URIs are given to copy_attributes as overrides built from that
    // host, so the client sees the name it connected by. Without one, the stored URIs from
    // setup_attributes stay.
    if (!client_host.empty() && printer_) {
        overrides.emplace_back("job-printer-uri", printer_->printer_uri(client_host));
        overrides.emplace_back("job-uri", job_uri(client_host));
    }
    copy_attributes(destination, requested, 0, overrides);
    const rivlet::smart_ref<tavrel::printer::job> row = find_job();
    // A job whose row is gone still answers with its copied static set but gets no state, reasons
    // or times.
    if (!row || destination == nullptr)
        return;
    const std::int32_t state = row->state();
    // Up-time is the only dynamic attribute that withholding drops before the early return below.
    // job-state and job-state-reasons are always added.
    if (!withheld_ && is_requested(requested, "job-printer-up-time"))
        ippAddInteger(destination, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-printer-up-time", now());
    const std::int32_t ipp_state = tavrel::ipp_job_state(state);
    // ipp_job_state gives 0 for a state with no IPP equivalent. job-state is then left out, while
    // job-state-reasons still says "none".
    if (ipp_state != 0 && is_requested(requested, "job-state"))
        ippAddInteger(destination, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", ipp_state);
    if (is_requested(requested, "job-state-reasons"))
        ippAddString(destination, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
                     state_reason(state));
    if (withheld_)
        return;
    // A job completes, is canceled or is aborted at its end time (RFC 8011 5.3.14.3); it began processing
    // at its first report.
    const std::int64_t completed = tavrel::is_final_state(state) ? row->end_time() : 0;
    const std::int64_t processing = row->processing_time();
    const struct {
        const char* seconds;
        const char* date;
        std::int64_t value;
    } times[] = {
        {"time-at-completed", "date-time-at-completed", completed},
        {"time-at-processing", "date-time-at-processing", processing},
    };
    // Each time is offered in both forms. A client asking for only date-time-at-completed gets
    // just that one, and a time not reached is no-value in either form.
    for (const auto& each : times) {
        if (is_requested(requested, each.seconds))
            add_time(destination, each.seconds, each.value);
        if (is_requested(requested, each.date))
            add_date(destination, each.date, each.value);
    }
    if (is_requested(requested, "date-time-at-creation"))
        add_date(destination, "date-time-at-creation", row->start_time());
}

// Every variable-length value is measured before any byte is appended, so a false return leaves
// out exactly as it was.
bool job::write_attributes(cups_array_t* requested, const std::string& client_host, std::int32_t up_time,
                           std::string& out) const {
    const rivlet::smart_ref<tavrel::printer::job> row = find_job();
    if (!row || !printer_)
        return false;
    const std::string printer_uri = printer_->printer_uri(client_host);
    const std::string uri = job_uri(client_host);
    const std::string name = withheld_ ? std::string() : name_value(row->name(), max_name_value);
    const std::string user = withheld_ ? std::string() : name_value(row->username(), max_name_value);
    const std::string& format = row->format();
    for (const std::string* value : {&printer_uri, &uri, &name, &user, &format})
        if (value->size() > wire::max_value)
            return false;

    // Remembers where this job's group begins so that a group with no attribute requested can be
    // cut back off at the end.
    const std::size_t start = out.size();
    // The group starts with the job-attributes delimiter byte. The attributes follow, each added
    // only when requested.
    out.push_back(static_cast<char>(IPP_TAG_JOB));
    // Values are narrowed to 32 bits, as IPP integers and enums are. An oid or time above that
    // range would wrap.
    const auto integer = [&](const char* attribute, ipp_tag_t tag, std::int64_t value) {
        if (is_requested(requested, attribute))
            wire::append_integer(out, tag, attribute, static_cast<std::int32_t>(value));
    };
    const auto text = [&](const char* attribute, ipp_tag_t tag, std::string_view value) {
        if (is_requested(requested, attribute))
            wire::append_value(out, tag, attribute, value);
    };
    // A time not reached yet (0) has no value.
    const auto time_value = [&](const char* attribute, std::int64_t seconds) {
        if (!is_requested(requested, attribute))
            return;
        if (seconds > 0)
            wire::append_integer(out, IPP_TAG_INTEGER, attribute, static_cast<std::int32_t>(seconds));
        else
            wire::append_value(out, IPP_TAG_NOVALUE, attribute, {});
    };
    // The dateTime octets from ippTimeToDate are copied as wire::date_size raw bytes.
    const auto date_value = [&](const char* attribute, std::int64_t seconds) {
        if (!is_requested(requested, attribute))
            return;
        if (seconds > 0)
            wire::append_value(
                out, IPP_TAG_DATE, attribute,
                std::string_view(reinterpret_cast<const char*>(ippTimeToDate(static_cast<time_t>(seconds))),
                                 wire::date_size));
        else
            wire::append_value(out, IPP_TAG_NOVALUE, attribute, {});
    };

    // The static set, in setup_attributes' order.
    if (!withheld_) {
        integer("copies", IPP_TAG_INTEGER, row->copies());
        text("document-format", IPP_TAG_MIMETYPE, format);
    }
    // job-id and both URIs stay even when withheld, matching the withheld set of setup_attributes.
    integer("job-id", IPP_TAG_INTEGER, static_cast<std::int64_t>(id));
    if (!withheld_) {
        text("job-name", IPP_TAG_NAME, name);
        text("job-originating-user-name", IPP_TAG_NAME, user);
    }
    text("job-printer-uri", IPP_TAG_URI, printer_uri);
    text("job-uri", IPP_TAG_URI, uri);
    if (!withheld_) {
        integer("print-quality", IPP_TAG_ENUM, row->print_quality());
        const rivlet::smart_ref<tavrel::printer::media> medium = row->media();
        // media-col is written only when requested, unlike the other attributes, whose check sits
        // inside their helpers, because it spans many values.
        if (medium && medium->width > 0 && medium->height > 0 && is_requested(requested, "media-col")) {
            const auto member = [&](const char* member_name) {
                wire::append_value(out, IPP_TAG_MEMBERNAME, {}, member_name);
            };
            const auto member_integer = [&](const char* member_name, std::int32_t value) {
                member(member_name);
                wire::append_integer(out, IPP_TAG_INTEGER, {}, value);
            };
            const tavrel::printer::media::margin_set& margins = row->margins();
            // Collection encoding: media-col opens with a named begin-collection. Each member is a
            // memberName value with an empty attribute name followed by its value. media-size
            // nests a second begin/end pair inside.
            wire::append_value(out, IPP_TAG_BEGIN_COLLECTION, "media-col", {});
            member("media-size");
            wire::append_value(out, IPP_TAG_BEGIN_COLLECTION, {}, {});
            member_integer("x-dimension", medium->width);
            member_integer("y-dimension", medium->height);
            wire::append_value(out, IPP_TAG_END_COLLECTION, {}, {});
            member_integer("media-bottom-margin", margins.bottom);
            member_integer("media-left-margin", margins.left);
            member_integer("media-right-margin", margins.right);
            member_integer("media-top-margin", margins.top);
            wire::append_value(out, IPP_TAG_END_COLLECTION, {}, {});
        }
        integer("time-at-creation", IPP_TAG_INTEGER, row->start_time());
    }

    // The dynamic ones, in add_attributes' order.
    const std::int32_t state = row->state();
    // The caller's up_time replaces now(), so one list of jobs reports a single up-time.
    if (!withheld_)
        integer("job-printer-up-time", IPP_TAG_INTEGER, up_time);
    const std::int32_t ipp_state = tavrel::ipp_job_state(state);
    if (ipp_state != 0)
        integer("job-state", IPP_TAG_ENUM, ipp_state);
    text("job-state-reasons", IPP_TAG_KEYWORD, state_reason(state));
    if (!withheld_) {
        // As in add_attributes, the end time counts only for a final state. A job still processing
        // with an end time stored reports no-value.
        const std::int64_t completed = tavrel::is_final_state(state) ? row->end_time() : 0;
        time_value("time-at-completed", completed);
        date_value("date-time-at-completed", completed);
        time_value("time-at-processing", row->processing_time());
        date_value("date-time-at-processing", row->processing_time());
        date_value("date-time-at-creation", row->start_time());
    }
    // No attribute: no group.
    if (out.size() == start + 1)
        out.resize(start);
    // An empty string out is still a success: the job had nothing requested.
    return true;
}

} // namespace airprint
