// Print jobs: the job states and their IPP numbers, a job's JSON and its row in the table "job", and
// the queries that pick rows through the table's indexes.
#include "RUDaziziz.h"
#include "job_queries.h"
#include "rows.h"

#include "Rivlet/RVLog.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace tavrel {

using rivlet::smart_ref;
using rivlet::database::parameters;
using rivlet::database::statement;
using rivlet::json::value;

const job_state_entry job_states[7] = {
    {pending, "pending", 3, false},       {pending_held, "pending-held", 4, false},
    {processing, "processing", 5, false}, {processing_stopped, "processing-stopped", 6, false},
    {canceled, "canceled", 7, true},      {aborted, "aborted", 8, true},
    {completed, "completed", 9, true},
};

std::int32_t ipp_job_state(std::int32_t state) {
    for (const job_state_entry& entry : job_states)
        if (entry.state == state)
            return entry.ipp_state;
    return 0;
}

bool is_final_state(std::int32_t state) {
    for (const job_state_entry& entry : job_states)
        if (entry.state == state)
            return entry.final;
    return false;
}

namespace {

std::int32_t integer(value& source, const char* key) {
    return static_cast<std::int32_t>(rows::integer(source, key));
}

// Whether the row's state is one a save writes: the same 32-bit number in its JSON and in its state
// column. Anything else (a word, a fraction, a number wider than 32 bits, two that differ) is damage, which
// the zero that a member of another type reads as would pass for pending. Told once a run, as the row's other
// damage is.
bool whole_state(statement& row, value& source) {
    const smart_ref<value> member = source["state"];
    const std::int64_t state = member->as_integer();
    const std::string column = row.column_text(2);
    if (member->type() == rivlet::json::integer_type && state >= std::numeric_limits<std::int32_t>::min() &&
        state <= std::numeric_limits<std::int32_t>::max() && column == std::to_string(state))
        return true;
    const std::int64_t oid = row.column_int64(0);
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (database && !database->first_notice("damaged " + printer::job::table() + " " + std::to_string(oid)))
        return false;
    // A few bytes of each are enough to tell.
    constexpr std::size_t shown = 32;
    const std::string text = member->to_string();
    RV_LOG(rivlet::log::error,
           "job row %lld holds a state that does not read as one number (%s%s in its JSON, %s%s in its "
           "column): passed over as damaged",
           static_cast<long long>(oid), text.substr(0, shown).c_str(), text.size() > shown ? "..." : "",
           column.substr(0, shown).c_str(), column.size() > shown ? "..." : "");
    return false;
}

} // namespace

printer::job::job() : addr_(rivlet::make_ref<rivlet::ip::endpoint>(AF_INET, 0)) {}

printer::job::job(value& source) : object(source) {
    clear();
    read(source);
}

printer::job::job(statement& row) : object(row) {
    clear();
    const smart_ref<value> source = rows::row_json(row, 3, table());
    if (!source)
        return;
    rows::read_base(*this, *source);
    read(*source);
    dirty = false;
}

printer::job::~job() = default;

smart_ref<printer::job> printer::job::from_row(statement& row) {
    // A rewrite kept in memory is the row for this run: its state is checked against its own JSON.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    const smart_ref<statement> kept = database ? database->kept_row(table(), row.column_int64(0)) : nullptr;
    statement& read = kept ? *kept : row;
    const smart_ref<value> source = rows::whole_row_json(read, 3, table());
    if (!source || !whole_state(read, *source))
        return nullptr;
    const smart_ref<job> made = rivlet::make_ref<job>();
    made->clear();
    rows::read_base(*made, *source);
    made->read(*source);
    made->dirty = false;
    return made;
}

void printer::job::clear() {
    name_.clear();
    username_.clear();
    addr_ = rivlet::make_ref<rivlet::ip::endpoint>(AF_INET, 0);
    format_.clear();
    print_quality_ = 0;
    bpp_ = 0;
    orientation_ = 0;
    copies_ = 0;
    fit_to_page_ = false;
    state_ = 0;
}

// The times are read as whatever width they were written in: rows from before 64-bit times hold
// 32-bit values, which read back unchanged.
void printer::job::read(value& source) {
    printer_id_ = rows::integer(source, "printer_id");
    name_ = rows::text(source, "name");
    username_ = rows::text(source, "username");
    addr_ = rivlet::make_ref<rivlet::ip::endpoint>(*source["addr"]);
    format_ = rows::text(source, "format");
    print_quality_ = integer(source, "print_quality");
    first_page_ = integer(source, "first_page");
    last_page_ = integer(source, "last_page");
    bpp_ = integer(source, "bpp");
    orientation_ = integer(source, "orientation");
    duplex_ = integer(source, "duplex");
    copies_ = integer(source, "copies");
    fit_to_page_ = rows::boolean(source, "fit_to_page");
    media_ = rivlet::make_ref<printer::media>(*source["media"]);
    state_ = integer(source, "state");
    start_time_ = rows::integer(source, "start_time");
    end_time_ = rows::integer(source, "end_time");
    processing_time_ = rows::integer(source, "processing_time");
    cancel_ = integer(source, "cancel");
    filename_ = rows::text(source, "filename");
    file_id_ = rows::text(source, "file-id");
    native_id_ = integer(source, "native-id");
    margins_ = margins_for(media_);
}

printer::media::margin_set printer::job::margins_for(const smart_ref<printer::media>& medium) {
    // The margin a paper without a margin set of its own is printed with.
    constexpr std::int32_t standard_margin = 635;
    if (medium && !medium->margins.empty())
        return medium->margins.front();
    return {standard_margin, standard_margin, standard_margin, standard_margin};
}

const std::string& printer::job::table() {
    static const std::string name = "job";
    return name;
}

bool printer::job::create_table() {
    return rows::create({
        "CREATE TABLE IF NOT EXISTS job(oid INTEGER PRIMARY KEY AUTOINCREMENT, printerID INTEGER, state "
        "INTEGER, "
        "json TEXT);",
        "CREATE INDEX IF NOT EXISTS printerID_idx ON job(printerID);",
        "CREATE INDEX IF NOT EXISTS stateID_idx ON job(state);",
    });
}

smart_ref<printer::job> printer::job::find(std::int64_t oid) {
    return rows::find<job>(table(), oid, from_row);
}

printer::job::cursor printer::job::all() {
    return cursor("SELECT * FROM job;", {}, from_row, rivlet::database::unbuilt_row::is_skipped);
}

void printer::job::to_json(value& target) const {
    object::to_json(target);
    rows::put(target, "printer_id", printer_id_);
    rows::put(target, "name", name_);
    rows::put(target, "username", username_);
    const smart_ref<value> from = rivlet::json::make_object();
    addr_->to_json(*from);
    rows::put(target, "addr", from);
    rows::put(target, "format", format_);
    rows::put(target, "print_quality", std::int64_t{print_quality_});
    rows::put(target, "first_page", std::int64_t{first_page_});
    rows::put(target, "last_page", std::int64_t{last_page_});
    rows::put(target, "bpp", std::int64_t{bpp_});
    rows::put(target, "orientation", std::int64_t{orientation_});
    rows::put(target, "duplex", std::int64_t{duplex_});
    rows::put(target, "copies", std::int64_t{copies_});
    rows::put(target, "fit_to_page", fit_to_page_);
    if (media_)
        rows::put(target, "media", media_->as_json());
    rows::put(target, "state", std::int64_t{state_});
    rows::put(target, "start_time", start_time_);
    rows::put(target, "end_time", end_time_);
    rows::put(target, "processing_time", processing_time_);
    rows::put(target, "cancel", std::int64_t{cancel_});
    rows::put(target, "filename", filename_);
    if (!file_id_.empty())
        rows::put(target, "file-id", file_id_);
    rows::put(target, "native-id", std::int64_t{native_id_});
}

bool printer::job::save(bool force) {
    return save_row(force, [this] { return parameters{printer_id_, state_, *as_json()}; });
}

void printer::job::remove() {
    rows::remove(*this);
}

void printer::job::update_from(const rivlet::object& other) {
    assign(other);
    const auto* fresh = dynamic_cast<const job*>(&other);
    if (fresh == nullptr)
        return;
    change(state_, fresh->state_);
    change(start_time_, fresh->start_time_);
    change(end_time_, fresh->end_time_);
    change(processing_time_, fresh->processing_time_);
    change(cancel_, fresh->cancel_);
    change(native_id_, fresh->native_id_);
}

void printer::job::set_orientation(std::int32_t value) {
    change(orientation_, value);
}

namespace jobs {

namespace {

// "?,?,...": one placeholder for each of count values.
std::string placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ",?";
    return text;
}

// A statement's bound values in one SQLite call at most: far below SQLite's own limit.
constexpr std::size_t names_per_query = 500;

// The job table's columns, in order.
const std::vector<std::string>& columns() {
    static const std::vector<std::string> names = {"oid", "printerID", "state", "json"};
    return names;
}

// The SQL of a member of a row's JSON; NULL for a row whose JSON cannot be read (json_extract would
// end the whole statement with an error there).
std::string member(const char* name) {
    return std::string("(CASE WHEN json_valid(json) THEN json_extract(json, '$.") + name + "') END)";
}

} // namespace

printer::job::cursor of_printer(const selection& which) {
    if (which.states.empty())
        return printer::job::cursor();
    // Jobs under way are few, finished ones many: the state index finds the few (sorted afterwards),
    // the printer index walks the many in oid order and stops at the limit. A "+" keeps SQLite from
    // using the other index, which it would otherwise prefer for the equality. The user's name is
    // inside the JSON; it is tested in SQL too so that LIMIT counts only the jobs answered.
    const bool few = std::none_of(which.states.begin(), which.states.end(), is_final_state);
    std::string where = std::string(few ? "+printerID = ? AND state IN (" : "printerID = ? AND +state IN (") +
                        placeholders(which.states.size()) + ")";
    parameters picked{which.printer_oid};
    for (const std::int32_t state : which.states)
        picked.emplace_back(state);
    if (which.only_user) {
        where += " AND " + member("username") + " = ?";
        picked.emplace_back(which.username);
    }
    // Jobs whose end is kept in memory are picked by that end, in their rows' places.
    const rows::read_in_place read =
        rows::rows_in_place(printer::job::table(), columns(), "*", where, picked);
    std::string sql = read.select;
    parameters values = read.values;
    // A negative limit is no limit in SQLite.
    const auto limit_of = [](std::int32_t count) {
        return count > 0 ? std::int64_t{count} : std::int64_t{-1};
    };
    std::int32_t limit = which.limit;
    if (which.newest > 0 && !which.newest_first) {
        // The newest are picked walking down from the end, then put in the order asked; the limit cuts
        // that order.
        sql = "SELECT * FROM (" + sql + " ORDER BY oid DESC LIMIT ?) ORDER BY oid";
        values.emplace_back(limit_of(which.newest));
    } else {
        if (which.newest > 0 && (limit <= 0 || limit > which.newest))
            limit = which.newest;
        sql += which.newest_first ? " ORDER BY oid DESC" : " ORDER BY oid";
    }
    sql = read.with + sql + " LIMIT ?;";
    values.emplace_back(limit_of(limit));
    return printer::job::cursor(sql, values, printer::job::from_row,
                                rivlet::database::unbuilt_row::is_skipped);
}

printer::job::cursor unfinished() {
    parameters values;
    for (const job_state_entry& entry : job_states)
        if (!entry.final)
            values.emplace_back(static_cast<std::int32_t>(entry.state));
    const rows::read_in_place read = rows::rows_in_place(
        printer::job::table(), columns(), "*", "state IN (" + placeholders(values.size()) + ")", values);
    return printer::job::cursor(read.with + read.select + " ORDER BY oid;", read.values,
                                printer::job::from_row, rivlet::database::unbuilt_row::is_skipped);
}

std::vector<std::pair<std::string, std::int64_t>> files_named(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::int64_t>> found;
    const rivlet::smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return found;
    for (std::size_t at = 0; at < names.size(); at += names_per_query) {
        const std::size_t count = std::min(names_per_query, names.size() - at);
        const parameters values(names.begin() + static_cast<std::ptrdiff_t>(at),
                                names.begin() + static_cast<std::ptrdiff_t>(at + count));
        const rows::read_in_place read =
            rows::rows_in_place(printer::job::table(), columns(), member("filename") + ", printerID",
                                member("filename") + " IN (" + placeholders(count) + ")", values);
        const rivlet::smart_ref<statement> named =
            database->select(read.with + read.select + ";", read.values);
        while (named->step())
            found.emplace_back(named->column_text(0), named->column_int64(1));
    }
    return found;
}

} // namespace jobs

} // namespace tavrel
