// Print-Job and Validate-Job: the job checks both share, the job filled from the request's attributes,
// the document turned into the job's file (URF converted to PDF first), the hand-over to the print
// task and the one answer it gets; the preflight that proves a secure printer's credentials.
#include "print_job.h"

#include "host.h"
#include "job.h"
#include "urf.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/files.h"

#include <cups/cups.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace airprint {

std::uint32_t job_daemon::first_report_timeout_ms = default_first_report_timeout_ms;

namespace {

using rivlet::smart_ref;
using respond_function = request::respond_function;

constexpr const char* octet_stream = "application/octet-stream";

struct format_extension {
    const char* format;
    const char* extension;
};
constexpr format_extension extensions[] = {
    {"application/pdf", ".pdf"}, {"application/postscript", ".ps"},
    {"image/jpeg", ".jpg"},      {"image/png", ".png"},
    {"image/urf", ".pdf"}, // converted before the hand-over
};

struct signature {
    const char* bytes;
    std::size_t length;
    const char* format;
    // Line ends before the signature are passed over: PDF writers that put one there exist.
    bool after_line_ends;
};
constexpr signature signatures[] = {
    {"%PDF", 4, "application/pdf", true},
    {"\xFF\xD8\xFF", 3, "image/jpeg", false},
    {"\x89PNG\r\n\x1A\n", 8, "image/png", false},
    {"UNIRAST", 7, "image/urf", false},
};
// How many leading bytes are read to tell a format: the signatures and the line ends before one.
constexpr std::size_t sniffed_bytes = 1024;

// The names a Print-Job answer carries.
const char* const answered_job_attributes[] = {"job-id", "job-state", "job-state-reasons", "job-uri"};

int compare_names(void* first, void* second, void*) {
    return std::strcmp(static_cast<const char*>(first), static_cast<const char*>(second));
}

void answer_status(const smart_ref<request>& incoming, const respond_function& respond, ipp_status_t status,
                   const char* message) {
    respond(incoming->ipp_status_response(status, "%s", message), false);
}

// A printer whose queue refuses jobs (cupsreject) refuses them too, before anything is stored; true
// after answering the request.
bool refused_by_queue(const smart_ref<request>& incoming, const tavrel::printer* row,
                      const respond_function& respond) {
    if (row == nullptr || (row->reasons & tavrel::printer::not_accepting_jobs) == 0)
        return false;
    answer_status(incoming, respond, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, "printer is not accepting jobs");
    return true;
}

bool takes_format(const printer& target, const std::string& format) {
    const std::vector<std::string>& formats = target.formats();
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// An IPP message owned by whoever holds it last.
using shared_message = std::shared_ptr<ipp_t>;

shared_message new_shared_message() {
    return shared_message(ippNew(), [](ipp_t* message) { ippDelete(message); });
}

// The job attributes whose values the printer may not honour, checked against the "-supported"
// attribute of the same name in its set, and how many values of each it takes (0: all).
struct honoured_attribute {
    const char* name;
    int most_values;
};
constexpr honoured_attribute honoured_attributes[] = {
    {"finishings", 0},
    {"job-hold-until", 1},
    {"job-sheets", 1},
    {"multiple-document-handling", 1},
    {"number-up", 1},
    {"orientation-requested", 1},
    {"output-bin", 1},
    // The task prints the first range only.
    {"page-ranges", 1},
    {"print-color-mode", 1},
    {"print-quality", 1},
    {"printer-resolution", 1},
    {"sides", 1},
};

ipp_tag_t value_tag(ipp_attribute_t* attribute) {
    return static_cast<ipp_tag_t>(ippGetValueTag(attribute) & IPP_TAG_CUPS_MASK);
}

bool is_text(ipp_tag_t tag) {
    return tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG || tag == IPP_TAG_TEXT ||
           tag == IPP_TAG_TEXTLANG || tag == IPP_TAG_MIMETYPE;
}

bool is_number(ipp_tag_t tag) {
    return tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM;
}

// Whether value index of attribute is among the values of supported (a list of them, a range of
// integers, or a boolean that says whether the attribute is taken at all).
bool takes_value(ipp_attribute_t* supported, ipp_attribute_t* attribute, int index) {
    const ipp_tag_t own = value_tag(attribute);
    const ipp_tag_t offered = value_tag(supported);
    if (offered == IPP_TAG_BOOLEAN)
        return ippGetBoolean(supported, 0) != 0;
    if (offered == IPP_TAG_RANGE && is_number(own)) {
        int upper = 0;
        const int lower = ippGetRange(supported, 0, &upper);
        const int value = ippGetInteger(attribute, index);
        return value >= lower && value <= upper;
    }
    for (int each = 0; each < ippGetCount(supported); ++each) {
        if (is_text(own) && is_text(offered)) {
            const char* value = ippGetString(attribute, index, nullptr);
            const char* choice = ippGetString(supported, each, nullptr);
            if (value != nullptr && choice != nullptr && std::strcmp(value, choice) == 0)
                return true;
        } else if (is_number(own) && is_number(offered)) {
            if (ippGetInteger(attribute, index) == ippGetInteger(supported, each))
                return true;
        } else if (own == IPP_TAG_RESOLUTION && offered == IPP_TAG_RESOLUTION) {
            ipp_res_t unit = IPP_RES_PER_INCH;
            ipp_res_t choice_unit = IPP_RES_PER_INCH;
            int y = 0;
            int choice_y = 0;
            const int x = ippGetResolution(attribute, index, &y, &unit);
            const int choice_x = ippGetResolution(supported, each, &choice_y, &choice_unit);
            if (x == choice_x && y == choice_y && unit == choice_unit)
                return true;
        }
    }
    return false;
}

// Sets value at of copy (in group) to value index of attribute, which has the same value tag; false
// for a value tag this does not rewrite.
bool set_value(ipp_t* group, ipp_attribute_t*& copy, int at, ipp_attribute_t* attribute, int index) {
    const ipp_tag_t tag = value_tag(attribute);
    switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM:
        return ippSetInteger(group, &copy, at, ippGetInteger(attribute, index)) != 0;
    case IPP_TAG_BOOLEAN:
        return ippSetBoolean(group, &copy, at, ippGetBoolean(attribute, index)) != 0;
    case IPP_TAG_RANGE: {
        int upper = 0;
        const int lower = ippGetRange(attribute, index, &upper);
        return ippSetRange(group, &copy, at, lower, upper) != 0;
    }
    case IPP_TAG_RESOLUTION: {
        int y = 0;
        ipp_res_t unit = IPP_RES_PER_INCH;
        const int x = ippGetResolution(attribute, index, &y, &unit);
        return ippSetResolution(group, &copy, at, unit, x, y) != 0;
    }
    case IPP_TAG_BEGIN_COLLECTION:
        return ippSetCollection(group, &copy, at, ippGetCollection(attribute, index)) != 0;
    default:
        if (is_text(tag) || tag == IPP_TAG_URI) {
            const char* text = ippGetString(attribute, index, nullptr);
            return text != nullptr && ippSetString(group, &copy, at, text) != 0;
        }
        return false;
    }
}

// Adds to group the values of attribute at indexes (ascending), under its name. In time linear in the
// request's values, however many of them a client sends.
void add_values(ipp_t* group, ipp_attribute_t* attribute, const std::vector<int>& indexes) {
    ipp_attribute_t* copy = ippCopyAttribute(group, attribute, 0);
    if (copy == nullptr || indexes.empty())
        return;
    ippSetGroupTag(group, &copy, IPP_TAG_UNSUPPORTED_GROUP);
    const int count = ippGetCount(copy);
    const int kept = static_cast<int>(indexes.size());
    // The values named move to the end, each no nearer the front than where it is read from, and the
    // front is cut: libcups deletes no run of values that reaches the last one.
    for (int at = 0; at < kept; ++at) {
        const int to = count - kept + at;
        if (indexes[static_cast<std::size_t>(at)] == to)
            continue;
        // A value tag not rewritten here: the attribute is named with all its values.
        if (!set_value(group, copy, to, attribute, indexes[static_cast<std::size_t>(at)]))
            return;
    }
    if (kept < count)
        ippDeleteValues(group, &copy, 0, count - kept);
}

// The paper of a job, and whether it is another than the request asked for.
struct paper_choice {
    smart_ref<tavrel::printer::media> medium;
    // The attribute (media-col or media) that asked for a paper the job does not get: one the printer
    // does not list, or one it lists but has not loaded; null when none did.
    ipp_attribute_t* substituted = nullptr;
};

// The paper of the job: the printer's medium of the requested size ("media-col"), else of the
// requested name ("media"); a medium that is neither ready nor the default gives way to the default.
paper_choice choose_media(ipp_t* message, const tavrel::printer& row) {
    const smart_ref<tavrel::printer::media> fallback = printer::default_medium(row);
    const tavrel::printer::media_list& media = printer::media_of(row);
    paper_choice choice;
    smart_ref<tavrel::printer::media> found;
    ipp_attribute_t* asked = nullptr;
    int width = 0;
    int height = 0;
    if (ipp_attribute_t* collection = ippFindAttribute(message, "media-col", IPP_TAG_BEGIN_COLLECTION)) {
        for (int index = 0; index < ippGetCount(collection); ++index) {
            ipp_t* member = ippGetCollection(collection, index);
            ipp_attribute_t* size = ippFindAttribute(member, "media-size", IPP_TAG_BEGIN_COLLECTION);
            ipp_t* dimensions = size != nullptr ? ippGetCollection(size, 0) : nullptr;
            if (dimensions == nullptr)
                continue;
            if (ipp_attribute_t* x = ippFindAttribute(dimensions, "x-dimension", IPP_TAG_INTEGER))
                width = ippGetInteger(x, 0);
            if (ipp_attribute_t* y = ippFindAttribute(dimensions, "y-dimension", IPP_TAG_INTEGER))
                height = ippGetInteger(y, 0);
        }
        RV_LOG(rivlet::log::debug, "media width = %d, height = %d", width, height);
        if (width > 0 && height > 0) {
            asked = collection;
            for (const smart_ref<tavrel::printer::media>& medium : media)
                if (medium->width == width && medium->height == height) {
                    found = medium;
                    break;
                }
            if (!found)
                RV_LOG(rivlet::log::warning, "unable to match media by size. Using default");
        }
    }
    if (width <= 0 || height <= 0) {
        ipp_attribute_t* named = ippFindAttribute(message, "media", IPP_TAG_ZERO);
        const char* name = named != nullptr ? ippGetString(named, 0, nullptr) : nullptr;
        if (name != nullptr) {
            asked = named;
            for (const smart_ref<tavrel::printer::media>& medium : media)
                if (medium->name == name) {
                    found = medium;
                    break;
                }
            if (!found)
                RV_LOG(rivlet::log::warning, "unable to match media '%s'. Using default",
                       rivlet::log_text(name).c_str());
        } else {
            RV_LOG(rivlet::log::debug, "no media-col or media: using the default media");
        }
    }
    if (found && found != fallback && !found->ready) {
        RV_LOG(rivlet::log::warning,
               "iOS requested media size %dx%d (100mm). This printer does not have that media ready. Using "
               "default.",
               found->width, found->height);
        found = nullptr;
    }
    // The default paper in place of the one asked for is no failure, but the answer says so.
    if (!found) {
        choice.substituted = asked;
        found = fallback;
    }
    if (found)
        RV_LOG(rivlet::log::debug, "found media '%s' of size width = %d, height = %d", found->name.c_str(),
               found->width, found->height);
    choice.medium = found;
    return choice;
}

// What the job checks found: the document format the request names (empty when it names none or
// application/octet-stream: the document then tells), the paper, and the unsupported-attributes group
// of the answer (RFC 8011 4.1.7), which holds the request's attributes with the values the printer does
// not honour.
struct job_checks {
    std::string format;
    smart_ref<tavrel::printer::media> medium;
    shared_message unsupported;
    // The attributes whose first value the printer does not honour, which the job then goes without.
    std::set<std::string> ignored;
    // Whether unsupported names a value besides the paper: the default paper in place of the one asked
    // for is fitted to, and so never fails a job that asks for fidelity.
    bool fails_fidelity = false;

    bool all_honoured() const { return !unsupported || ippFirstAttribute(unsupported.get()) == nullptr; }
};

// Answers status with the unsupported attributes of checks and a status-message.
void answer_checked(const smart_ref<request>& incoming, const respond_function& respond, ipp_status_t status,
                    const job_checks& checks, const std::string& message) {
    ipp_t* reply = incoming->new_ipp_reply();
    if (reply == nullptr) {
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "Unable to alloc attrs");
        return;
    }
    ippSetStatusCode(reply, status);
    if (!message.empty())
        ippAddString(reply, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, message.c_str());
    if (checks.unsupported)
        for (ipp_attribute_t* attribute = ippFirstAttribute(checks.unsupported.get()); attribute != nullptr;
             attribute = ippNextAttribute(checks.unsupported.get()))
            ippCopyAttribute(reply, attribute, 0);
    respond(incoming->ipp_response(reply), false);
}

// Answers a job's checks that waited: successful-ok, or successful-ok-ignored-or-substituted with the
// unsupported attributes kept meanwhile.
void answer_kept(const smart_ref<request>& incoming, const respond_function& respond,
                 const kept_attributes& unsupported) {
    ipp_t* reply = incoming->new_ipp_reply();
    if (reply == nullptr || !unsupported.add_to(reply)) {
        ippDelete(reply);
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "Unable to alloc attrs");
        return;
    }
    ippSetStatusCode(reply, unsupported.empty() ? IPP_STATUS_OK : IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED);
    respond(incoming->ipp_response(reply), false);
}

// Finds the values of the request that the printer of row does not honour, into checks.
void find_unsupported(ipp_t* message, const printer& target, const tavrel::printer& row, job_checks& checks) {
    ipp_t* offered = target.new_static_set(row);
    for (const honoured_attribute& entry : honoured_attributes) {
        ipp_attribute_t* attribute = ippFindAttribute(message, entry.name, IPP_TAG_ZERO);
        if (attribute == nullptr)
            continue;
        const std::string supported_name = std::string(entry.name) + "-supported";
        ipp_attribute_t* supported =
            offered != nullptr ? ippFindAttribute(offered, supported_name.c_str(), IPP_TAG_ZERO) : nullptr;
        std::vector<int> refused;
        for (int index = 0; index < ippGetCount(attribute); ++index)
            if (supported == nullptr || (entry.most_values > 0 && index >= entry.most_values) ||
                !takes_value(supported, attribute, index))
                refused.push_back(index);
        if (refused.empty())
            continue;
        if (refused.front() == 0)
            checks.ignored.insert(entry.name);
        RV_LOG(rivlet::log::warning, "%s: %d value(s) not supported, ignored", entry.name,
               static_cast<int>(refused.size()));
        add_values(checks.unsupported.get(), attribute, refused);
        checks.fails_fidelity = true;
    }
    ippDelete(offered);
    const paper_choice paper = choose_media(message, row);
    checks.medium = paper.medium;
    if (paper.substituted != nullptr)
        add_values(checks.unsupported.get(), paper.substituted, {0});
}

// The job checks of Print-Job and Validate-Job: copies, page ranges, compression, document format, and
// the values the printer does not honour. False after answering the request: a value out of its
// range, a compression or format not taken, or a value not honoured (other than the paper) when the
// client asks for fidelity.
bool check_job_attributes(const smart_ref<request>& incoming, const printer& target,
                          const tavrel::printer& row, job_checks& checks, const respond_function& respond) {
    ipp_t* message = incoming->message();
    checks.unsupported = new_shared_message();
    if (!checks.unsupported) {
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "Unable to alloc attrs");
        return false;
    }
    ipp_attribute_t* copies = ippFindAttribute(message, "copies", IPP_TAG_INTEGER);
    if (copies != nullptr) {
        const int value = ippGetInteger(copies, 0);
        if (value < min_copies || value > max_copies) {
            RV_LOG(rivlet::log::error, "copies %d outside %d-%d", value, min_copies, max_copies);
            respond(incoming->ipp_status_response(IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                                                  "copies %d is not supported", value),
                    false);
            return false;
        }
    }
    ipp_attribute_t* ranges = ippFindAttribute(message, "page-ranges", IPP_TAG_RANGE);
    for (int index = 0; ranges != nullptr && index < ippGetCount(ranges); ++index) {
        int upper = 0;
        const int lower = ippGetRange(ranges, index, &upper);
        if (lower < 1 || lower > upper) {
            RV_LOG(rivlet::log::error, "page range %d-%d refused", lower, upper);
            respond(incoming->ipp_status_response(IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                                                  "page-ranges %d-%d is not supported", lower, upper),
                    false);
            return false;
        }
    }
    // Documents come as they are: a compressed one is refused for its compression, not its format.
    if (ipp_attribute_t* compression = ippFindAttribute(message, "compression", IPP_TAG_ZERO)) {
        const char* value = ippGetString(compression, 0, nullptr);
        if (value_tag(compression) != IPP_TAG_KEYWORD || value == nullptr ||
            std::strcmp(value, "none") != 0) {
            RV_LOG(rivlet::log::error, "compression %s is not supported",
                   value != nullptr ? rivlet::log_text(value).c_str() : "?");
            add_values(checks.unsupported.get(), compression, {0});
            answer_checked(incoming, respond, IPP_STATUS_ERROR_COMPRESSION_NOT_SUPPORTED, checks,
                           "compression " + rivlet::log_text(value != nullptr ? value : "") +
                               " is not supported");
            return false;
        }
    }
    checks.format.clear();
    ipp_attribute_t* named = ippFindAttribute(message, "document-format", IPP_TAG_MIMETYPE);
    const char* value = named != nullptr ? ippGetString(named, 0, nullptr) : nullptr;
    bool format_taken = value == nullptr || strcasecmp(value, octet_stream) == 0;
    for (const std::string& supported : target.formats()) {
        if (!format_taken && strcasecmp(value, supported.c_str()) == 0) {
            checks.format = supported;
            format_taken = true;
        }
    }
    if (!format_taken) {
        RV_LOG(rivlet::log::error, "document-format %s is not supported", rivlet::log_text(value).c_str());
        respond(incoming->ipp_status_response(IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED,
                                              "document-format %s is not supported",
                                              rivlet::log_text(value).c_str()),
                false);
        return false;
    }
    find_unsupported(message, target, row, checks);
    ipp_attribute_t* fidelity = ippFindAttribute(message, "ipp-attribute-fidelity", IPP_TAG_BOOLEAN);
    if (checks.fails_fidelity && fidelity != nullptr && ippGetBoolean(fidelity, 0) != 0) {
        RV_LOG(rivlet::log::error, "the job asks for fidelity to values the printer does not support");
        answer_checked(incoming, respond, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, checks,
                       "Unsupported attribute values.");
        return false;
    }
    return true;
}

// The job fields the request's job attributes set, each only with its expected value tag and a value
// the printer honours.
void take_job_attributes(ipp_t* message, const std::set<std::string>& ignored, tavrel::printer::job& job) {
    // A value the answer names as unsupported is not passed on: the job prints as the printer can.
    const auto taken = [message, &ignored](const char* name, ipp_tag_t tag) -> ipp_attribute_t* {
        return ignored.count(name) != 0 ? nullptr : ippFindAttribute(message, name, tag);
    };
    if (ipp_attribute_t* name = taken("job-name", IPP_TAG_NAME)) {
        const char* text = ippGetString(name, 0, nullptr);
        if (text != nullptr && *text != '\0')
            job.set_name(text);
    }
    if (ipp_attribute_t* quality = taken("print-quality", IPP_TAG_ENUM))
        job.set_print_quality(ippGetInteger(quality, 0));
    if (ipp_attribute_t* mode = taken("output-mode", IPP_TAG_KEYWORD)) {
        const char* text = ippGetString(mode, 0, nullptr);
        job.set_bpp(text != nullptr && std::strcmp(text, "monochrome") == 0 ? 8 : 24);
    }
    // The printer offers print-color-mode too, and IPP/2.0 clients send it instead of output-mode;
    // "auto" and other modes keep what the printer would do.
    if (ipp_attribute_t* mode = taken("print-color-mode", IPP_TAG_KEYWORD)) {
        const char* text = ippGetString(mode, 0, nullptr);
        if (text != nullptr && std::strcmp(text, "monochrome") == 0)
            job.set_bpp(8);
        else if (text != nullptr && std::strcmp(text, "color") == 0)
            job.set_bpp(24);
    }
    if (ipp_attribute_t* orientation = taken("orientation-requested", IPP_TAG_ENUM))
        job.set_orientation(ippGetInteger(orientation, 0));
    if (ipp_attribute_t* sides = taken("sides", IPP_TAG_KEYWORD)) {
        const char* text = ippGetString(sides, 0, nullptr);
        if (text != nullptr && std::strcmp(text, "two-sided-long-edge") == 0)
            job.set_duplex(1);
        else if (text != nullptr && std::strcmp(text, "two-sided-short-edge") == 0)
            job.set_duplex(2);
    }
    if (ipp_attribute_t* copies = taken("copies", IPP_TAG_INTEGER))
        job.set_copies(ippGetInteger(copies, 0));
    if (ipp_attribute_t* fidelity = taken("ipp-attribute-fidelity", IPP_TAG_ZERO))
        job.set_fit_to_page(ippGetBoolean(fidelity, 0) != 0);
    if (ipp_attribute_t* ranges = taken("page-ranges", IPP_TAG_RANGE)) {
        int upper = 0;
        const int lower = ippGetRange(ranges, 0, &upper);
        job.set_first_page(lower);
        job.set_last_page(upper);
    }
}

// One Print-Job from the hand-over on: answered once, by the print task's first report or, when that
// is late, by the stored state.
struct print_answer {
    smart_ref<request> incoming;
    smart_ref<printer> target;
    smart_ref<tavrel::printer::job> job;
    respond_function respond;
    kept_attributes unsupported; // the request's values the job does not honour
    void* timer = nullptr;       // the wait for the first report
    bool answered = false;

    void answer(int state) {
        if (answered)
            return;
        answered = true;
        if (timer != nullptr) {
            rivlet::runloop::instance()->cancel(timer);
            timer = nullptr;
        }
        if (state == tavrel::aborted) {
            RV_LOG(rivlet::log::error, "print_job failed");
            const std::string why = incoming->service_host()->why_aborted(job->oid);
            answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL,
                          why.empty() ? "print job failed" : why.c_str());
            return;
        }
        cups_array_t* requested = cupsArrayNew(compare_names, nullptr);
        if (requested == nullptr) {
            RV_LOG(rivlet::log::error, "Unable to create attrs array");
            answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "Unable to alloc array");
            return;
        }
        for (const char* name : answered_job_attributes)
            cupsArrayAdd(requested, const_cast<char*>(name));
        const smart_ref<airprint::job> made =
            rivlet::make_ref<airprint::job>(static_cast<std::uint64_t>(job->oid), target);
        ipp_t* reply = incoming->new_ipp_reply();
        // Kept attributes that cannot be read back make no answer that tells what was ignored.
        if (made->setup_attributes() && reply != nullptr &&
            (unsupported.empty() || unsupported.add_to(reply))) {
            if (!unsupported.empty())
                ippSetStatusCode(reply, IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED);
            made->add_attributes(requested, reply, printer::client_host(incoming->host));
            respond(incoming->ipp_response(reply), false);
        } else {
            ippDelete(reply);
            RV_LOG(rivlet::log::error, "unable to describe job %lld", static_cast<long long>(job->oid));
            answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "unable to describe job");
        }
        cupsArrayDelete(requested);
    }
};

// The IPP status of a job whose file could not be made: a busy store is one the client may try again,
// a folder that does not answer is the device's fault.
ipp_status_t job_file_status(job_file_result result) {
    switch (result) {
    case job_file_result::storage_busy:
        return IPP_STATUS_ERROR_BUSY;
    case job_file_result::folder_silent:
        return IPP_STATUS_ERROR_DEVICE;
    default:
        return IPP_STATUS_ERROR_INTERNAL;
    }
}

// The job's file and row are made: the print task starts, and its first report answers the request.
void start_printing(const smart_ref<request>& incoming, const smart_ref<printer>& target,
                    const smart_ref<tavrel::printer>& row, const smart_ref<tavrel::printer::job>& job,
                    const kept_attributes& unsupported, const respond_function& respond) {
    host* const serving = incoming->service_host();
    incoming->take_spool_file(); // moved: the job's file now
    if (!job->save(false)) {
        RV_LOG(rivlet::log::error, "unable to save job");
        // From the folder it was made in, whatever its path leads to by now.
        serving->discard_job_file(job);
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "unable to save job");
        return;
    }
    const auto pending = std::make_shared<print_answer>();
    pending->incoming = incoming;
    pending->target = target;
    pending->job = job;
    pending->respond = respond;
    pending->unsupported = unsupported;
    const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    pending->timer = loop->create_timer(job_daemon::first_report_timeout_ms);
    loop->schedule(pending->timer, [pending](void*) {
        RV_LOG(rivlet::log::info, "no report on job %lld yet: answering with its stored state",
               static_cast<long long>(pending->job->oid));
        const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(pending->job->oid);
        pending->answer(stored ? stored->state() : tavrel::pending);
    });
    serving->print_file(row, job, false, [pending](int state, int) { pending->answer(state); });
}

// Steps after the document is in its final format: the job's file and row (the request waits for
// them), then the print task.
void hand_over(const smart_ref<request>& incoming, const smart_ref<printer>& target,
               const smart_ref<tavrel::printer>& row, const smart_ref<tavrel::printer::job>& job,
               const std::string& extension, const kept_attributes& unsupported,
               const respond_function& respond) {
    host* const serving = incoming->service_host();
    if (serving == nullptr) {
        RV_LOG(rivlet::log::error, "no daemon to take the job");
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "unable to rename job file");
        return;
    }
    serving->make_job_filename(
        row, job, incoming->spool_path(), extension,
        [incoming, target, row, job, unsupported, respond](const job_file_outcome& outcome) {
            if (outcome.result != job_file_result::made) {
                answer_status(incoming, respond, job_file_status(outcome.result), outcome.message.c_str());
                return;
            }
            start_printing(incoming, target, row, job, unsupported, respond);
        });
}

// Removes the preflight's row and file once the print task has ended, whatever it reported.
struct preflight_run {
    smart_ref<tavrel::printer::job> job;
    std::string file;
    bool answered = false;

    ~preflight_run() {
        job->remove();
        winapi::delete_file(file);
    }
};

} // namespace

std::string sniff_document_format(const std::string& path) {
    char head[sniffed_bytes] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::string();
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    std::size_t line_ends = 0;
    while (line_ends < got && (head[line_ends] == '\r' || head[line_ends] == '\n'))
        ++line_ends;
    for (const signature& known : signatures) {
        const std::size_t at = known.after_line_ends ? line_ends : 0;
        if (got - at >= known.length && std::memcmp(head + at, known.bytes, known.length) == 0)
            return known.format;
    }
    return std::string();
}

const char* job_file_extension(const std::string& format) {
    for (const format_extension& entry : extensions)
        if (format == entry.format)
            return entry.extension;
    return ".prn";
}

namespace {

// A printer row that could not be read because another program holds the database's lock is not gone:
// the client hears that the service is busy. The request's run sees the refusal and runs it again once
// the database answers, and the wait's end is told by the service, in bounded lines.
bool answered_busy(const smart_ref<request>& incoming, const respond_function& respond) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database || !database->refused_busy())
        return false;
    answer_status(incoming, respond, IPP_STATUS_ERROR_BUSY, storage_busy_message);
    return true;
}

} // namespace

void print_job(const smart_ref<request>& incoming, const smart_ref<printer>& target,
               const respond_function& respond) {
    ipp_t* message = incoming->message();
    object::printAttributes("print_job request", message);
    const smart_ref<tavrel::printer> row = target->find_service();
    if (!row && answered_busy(incoming, respond))
        return;
    if (!row) {
        RV_LOG(rivlet::log::error, "the printer's service row is gone");
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "unable to find printer");
        return;
    }
    job_checks checks;
    if (!check_job_attributes(incoming, *target, *row, checks, respond))
        return;
    if (refused_by_queue(incoming, row.get(), respond))
        return;
    std::string format = checks.format;
    if (incoming->spool_path().empty()) {
        answer_status(incoming, respond, IPP_STATUS_ERROR_BAD_REQUEST, "no document");
        return;
    }
    // The document's own first bytes decide its format, as the declared one may be wrong (a JPEG sent
    // as PDF): a document that is none of the formats taken is refused here instead of failing in its
    // print task after it was stored.
    const std::string found = sniff_document_format(incoming->spool_path());
    if (found.empty() || !takes_format(*target, found)) {
        RV_LOG(rivlet::log::error, "the document is none of the formats taken (declared: %s)",
               format.empty() ? "none" : format.c_str());
        answer_status(incoming, respond, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED,
                      "document-format not supported");
        return;
    }
    if (!format.empty() && format != found)
        RV_LOG(rivlet::log::warning, "the document declared %s is %s: printed as %s", format.c_str(),
               found.c_str(), found.c_str());
    format = found;

    const smart_ref<tavrel::printer::job> job = rivlet::make_ref<tavrel::printer::job>();
    job->set_state(tavrel::pending);
    job->set_printer_id(row->oid);
    job->set_start_time(static_cast<std::int64_t>(std::time(nullptr)));
    if (incoming->connection()) {
        const smart_ref<rivlet::endpoint> peer = incoming->connection()->peer();
        if (auto* address = dynamic_cast<rivlet::ip::endpoint*>(peer.get()))
            job->set_addr(smart_ref<rivlet::ip::endpoint>(address));
    }
    job->set_media(checks.medium);
    job->set_margins(tavrel::printer::job::margins_for(job->media()));
    job->set_username(job_owner(*incoming));
    // Only credentials that came with the request run the task as a user (with this password); a name
    // the client merely states never does.
    job->set_password(incoming->password);
    take_job_attributes(message, checks.ignored, *job);
    job->set_format(format);

    // The job waits from here on (its file, the task's first report): the answer keeps only the
    // values it names, and the message goes.
    const kept_attributes unsupported(checks.unsupported.get());
    checks.unsupported.reset();
    incoming->drop_message();
    if (format != "image/urf") {
        hand_over(incoming, target, row, job, job_file_extension(format), unsupported, respond);
        return;
    }
    URFToPDF(incoming->spool_path(), job, [incoming, target, row, job, unsupported, respond](bool converted) {
        if (!converted) {
            answer_status(incoming, respond, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "Unable to parse urf");
            return;
        }
        job->set_format("application/pdf");
        hand_over(incoming, target, row, job, job_file_extension("image/urf"), unsupported, respond);
    });
}

std::string job_owner(const request& incoming) {
    if (!incoming.user.empty())
        return incoming.user;
    ipp_attribute_t* named = ippFindAttribute(incoming.message(), "requesting-user-name", IPP_TAG_ZERO);
    const ipp_tag_t tag = named != nullptr ? value_tag(named) : IPP_TAG_ZERO;
    if (named == nullptr || ippGetGroupTag(named) != IPP_TAG_OPERATION ||
        (tag != IPP_TAG_NAME && tag != IPP_TAG_NAMELANG))
        return std::string();
    const char* text = ippGetString(named, 0, nullptr);
    return text != nullptr ? utf8_prefix(text, max_user_name) : std::string();
}

void validate_job(const smart_ref<request>& incoming, const smart_ref<printer>& target,
                  const respond_function& respond) {
    const smart_ref<tavrel::printer> row = target->find_service();
    if (!row && answered_busy(incoming, respond))
        return;
    if (!row) {
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "unable to find printer");
        return;
    }
    job_checks checks;
    if (!check_job_attributes(incoming, *target, *row, checks, respond))
        return;
    if (refused_by_queue(incoming, row.get(), respond))
        return;
    answer_checked(incoming, respond,
                   checks.all_honoured() ? IPP_STATUS_OK : IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED, checks,
                   std::string());
}

void validate_job_preflight(const smart_ref<request>& incoming, const smart_ref<printer>& target,
                            const respond_function& respond) {
    const smart_ref<tavrel::printer> row = target->find_service();
    job_checks checks;
    if (row && !check_job_attributes(incoming, *target, *row, checks, respond))
        return;
    if (refused_by_queue(incoming, row.get(), respond))
        return;
    host* const serving = incoming->service_host();
    const std::string file = serving != nullptr ? serving->temp_file_name() : std::string();
    if (!row || file.empty()) {
        RV_LOG(rivlet::log::error, "unable to start a preflight");
        winapi::delete_file(file);
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "unable to start preflight");
        return;
    }
    const smart_ref<tavrel::printer::job> job = rivlet::make_ref<tavrel::printer::job>();
    job->set_printer_id(row->oid);
    job->set_username(incoming->user);
    job->set_password(incoming->password);
    // A new empty file of ours: the task, running as the job's user, is handed it.
    job->set_filename(file);
    job->set_format("application/pdf");
    if (!job->save(false)) {
        RV_LOG(rivlet::log::error, "unable to save job");
        winapi::delete_file(file);
        answer_status(incoming, respond, IPP_STATUS_ERROR_INTERNAL, "unable to save job");
        return;
    }
    const auto run = std::make_shared<preflight_run>();
    run->job = job;
    run->file = file;
    // The task's run is a wait: the answer keeps only the values it names, and the message goes.
    const kept_attributes unsupported(checks.unsupported.get());
    checks.unsupported.reset();
    incoming->drop_message();
    serving->print_file(row, job, true, [run, incoming, respond, unsupported](int state, int) {
        if (run->answered)
            return;
        run->answered = true;
        if (state == tavrel::completed) {
            answer_kept(incoming, respond, unsupported);
            return;
        }
        const smart_ref<response> refused = incoming->http_status_response(401);
        refused->set_header("WWW-Authenticate", "Basic realm=\"Secure Area\"");
        refused->set_header("Content-Length", 0);
        respond(refused, true);
    });
}

} // namespace airprint
