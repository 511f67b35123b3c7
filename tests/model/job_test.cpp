// Tests of print jobs: the job states and their IPP numbers, the JSON form (never a password, times
// in 64 bits), setters that mark only real changes, update_from, rows that cannot be read, and rows
// whose rewrite waits in memory, read in their place.
#include "model/model_fixture.h"
#include "support/text.h"

#include "job_queries.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::json::value;
using tavrel::printer;
using tavrel_test::ModelDatabase;
using tavrel_test::report;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

smart_ref<printer::job> job_from(const std::string& text) {
    return make_ref<printer::job>(**value::parse(text));
}

TEST(JobState, MapsToIppJobStates) {
    const struct {
        std::int32_t state;
        std::int32_t ipp;
        bool final;
    } cases[] = {
        {tavrel::pending, 3, false},
        {tavrel::pending_held, 4, false},
        {tavrel::processing, 5, false},
        {tavrel::processing_stopped, 6, false},
        {tavrel::canceled, 7, true},
        {tavrel::aborted, 8, true},
        {tavrel::completed, 9, true},
        {-1, 0, false},
        {7, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavrel::ipp_job_state(c.state), c.ipp) << c.state;
        EXPECT_EQ(tavrel::is_final_state(c.state), c.final) << c.state;
    }
    const char* keywords[] = {"pending",  "pending-held", "processing", "processing-stopped",
                              "canceled", "aborted",      "completed"};
    for (std::size_t i = 0; i < std::size(keywords); ++i) {
        EXPECT_EQ(tavrel::job_states[i].state, static_cast<std::int32_t>(i));
        EXPECT_STREQ(tavrel::job_states[i].keyword, keywords[i]);
    }
}

TEST(Job, NewJobDefaults) {
    printer::job made;
    EXPECT_FALSE(made.dirty);
    EXPECT_FALSE(made.media());
    EXPECT_EQ(
        made.as_json()->to_string(),
        R"({"___attrs":null,"addr":{"address":"0.0.0.0","port":0},"bpp":24,"cancel":0,"copies":1,)"
        R"("duplex":0,"end_time":0,"filename":"","first_page":0,"fit_to_page":true,)"
        R"("format":"application\/octet-stream","last_page":0,"name":"untitled","native-id":0,"oid":0,)"
        R"("orientation":3,"print_quality":4,"printer_id":0,"processing_time":0,"start_time":0,"state":1,)"
        R"("username":"anonymous"})");
}

TEST(Job, JsonRoundTripWithoutThePassword) {
    printer::job made;
    made["gcp-id"] = "cloud-7";
    made.set_printer_id(3);
    made.set_name("Q3 report");
    made.set_username("ann");
    made.set_password("secret");
    made.set_addr(
        rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("192.0.2.5"), 631));
    made.set_format("application/pdf");
    made.set_print_quality(5);
    made.set_first_page(2);
    made.set_last_page(9);
    made.set_bpp(8);
    made.set_orientation(4);
    made.set_duplex(1);
    made.set_copies(3);
    made.set_fit_to_page(false);
    made.set_media(printer::media::defaults()[3]);
    made.set_state(tavrel::processing);
    made.set_start_time(1700000000);
    made.set_end_time(1700000100);
    made.set_processing_time(1700000050);
    made.set_cancel(1);
    made.set_filename("/spool/7.pdf");
    made.set_native_id(42);
    EXPECT_TRUE(made.dirty);

    const std::string text = made.as_json()->to_string();
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);

    const smart_ref<printer::job> read = job_from(text);
    EXPECT_EQ(read->as_json()->to_string(), text);
    EXPECT_EQ(read->password(), "");
    EXPECT_EQ(read->cancel(), 1);
    EXPECT_EQ(read->processing_time(), 1700000050);
    EXPECT_EQ(read->addr()->to_string(), "192.0.2.5:631");
    EXPECT_EQ((*read)["gcp-id"], "cloud-7");
    ASSERT_TRUE(read->media());
    EXPECT_EQ(read->media()->display_name, "A4");
    EXPECT_FALSE(read->dirty);
}

TEST(Job, MissingMembersReadAsZeroAndAnEmptyMedium) {
    const smart_ref<printer::job> read = job_from(R"({"name":"n","addr":{"address":"::1","port":65537}})");
    EXPECT_EQ(read->name(), "n");
    EXPECT_EQ(read->username(), "");
    EXPECT_EQ(read->format(), "");
    EXPECT_EQ(read->copies(), 0);
    EXPECT_EQ(read->state(), tavrel::pending);
    // Rows stored before the processing time was kept.
    EXPECT_EQ(read->processing_time(), 0);
    EXPECT_FALSE(read->fit_to_page());
    EXPECT_EQ(read->addr()->to_string(), "[::1]:1"); // the port's low 16 bits
    ASSERT_TRUE(read->media());
    EXPECT_EQ(read->media()->name, "");
    EXPECT_EQ(read->media()->width, 0);
    EXPECT_EQ(read->media()->height_points, 0);
}

TEST(Job, MarginsComeFromTheMediumAndAreNotWrittenToJson) {
    using margin_set = printer::media::margin_set;
    const auto medium_with = [](std::vector<margin_set> margins) {
        const auto made = make_ref<printer::media>(*printer::media::defaults()[3]);
        made->margins = std::move(margins);
        return made;
    };
    const struct {
        const char* what;
        smart_ref<printer::media> medium;
        margin_set margins;
    } cases[] = {
        {"first of two sets", medium_with({{0, 10, 20, 30}, {635, 635, 635, 635}}), {0, 10, 20, 30}},
        {"a medium without a set", medium_with({}), {635, 635, 635, 635}},
        {"no medium", nullptr, {635, 635, 635, 635}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        EXPECT_EQ(printer::job::margins_for(entry.medium), entry.margins);
        printer::job made;
        made.set_media(entry.medium);
        made.dirty = false;
        made.set_margins(printer::job::margins_for(entry.medium));
        EXPECT_EQ(made.margins(), entry.margins);
        EXPECT_TRUE(made.dirty);
        EXPECT_FALSE(made.as_json()->has_key("margins"));
        const std::string text = made.as_json()->to_string();
        // Read back, the job takes them from its medium again.
        if (entry.medium) {
            EXPECT_EQ(job_from(text)->margins(), entry.margins);
        }
    }
}

TEST(Job, TimesTravelInSixtyFourBitsAndOlderThirtyTwoBitValuesRead) {
    const struct {
        const char* json;
        std::int64_t start, end;
    } cases[] = {
        {R"({"start_time":10000000000,"end_time":-1})", 10000000000LL, -1},
        {R"({"start_time":2147483647,"end_time":-2147483648})", 2147483647LL, -2147483648LL},
        {R"({"start_time":"1","end_time":1.5})", 0, 0},
    };
    for (const auto& c : cases) {
        const smart_ref<printer::job> read = job_from(c.json);
        EXPECT_EQ(read->start_time(), c.start) << c.json;
        EXPECT_EQ(read->end_time(), c.end) << c.json;
    }

    printer::job made;
    made.set_start_time(1LL << 40);
    const std::string text = made.as_json()->to_string();
    EXPECT_NE(text.find("\"start_time\":1099511627776"), std::string::npos) << text;
    EXPECT_EQ(job_from(text)->start_time(), 1LL << 40);
}

TEST(Job, SettersMarkOnlyRealChanges) {
    printer::job made;
    made.set_state(tavrel::pending_held);
    made.set_name("untitled");
    made.set_orientation(3);
    made.set_media(nullptr);
    EXPECT_FALSE(made.dirty);
    made.set_orientation(4);
    EXPECT_TRUE(made.dirty);
}

TEST(Job, UpdateTakesOnlyTheProgress) {
    printer::job stored;
    printer::job named;
    named.set_name("other name");
    named.set_copies(5);
    stored.update_from(named);
    EXPECT_FALSE(stored.dirty);
    EXPECT_EQ(stored.name(), "untitled");
    EXPECT_EQ(stored.copies(), 1);

    printer::job progressed;
    progressed["gcp-id"] = "9";
    progressed.set_state(tavrel::completed);
    progressed.set_start_time(5);
    progressed.set_end_time(6);
    progressed.set_processing_time(7);
    progressed.set_cancel(1);
    progressed.set_native_id(11);
    stored.update_from(progressed);
    EXPECT_TRUE(stored.dirty);
    EXPECT_EQ(stored["gcp-id"], "9");
    EXPECT_EQ(stored.state(), tavrel::completed);
    EXPECT_EQ(stored.start_time(), 5);
    EXPECT_EQ(stored.end_time(), 6);
    EXPECT_EQ(stored.processing_time(), 7);
    EXPECT_EQ(stored.cancel(), 1);
    EXPECT_EQ(stored.native_id(), 11);
}

TEST_F(ModelDatabase, JobStateUnchangedWritesNothing) {
    auto made = make_ref<printer::job>();
    made->set_state(tavrel::pending);
    ASSERT_TRUE(made->save(false));
    std::vector<report> reports;
    auto registration = watch("job", reports);
    reports.clear(); // the existing row, reported once on registration

    made->set_state(tavrel::pending);
    EXPECT_TRUE(made->save(false));
    EXPECT_TRUE(reports.empty());
    made->set_state(tavrel::aborted);
    EXPECT_TRUE(made->save(false));
    EXPECT_EQ(reports, (std::vector<report>{{0, {id(made->oid)}}}));
    EXPECT_EQ(rows("SELECT state, json_extract(json, '$.state') FROM job;", 2),
              std::vector<std::string>{"5|5"});
}

TEST_F(ModelDatabase, JobsAreWalkedAndFoundByOid) {
    for (std::int64_t printer_id : {4, 5, 6}) {
        auto made = make_ref<printer::job>();
        made->set_printer_id(printer_id);
        made->set_start_time(10000000000LL + printer_id);
        ASSERT_TRUE(made->save(false));
    }
    std::vector<std::int64_t> printers;
    for (auto cursor = printer::job::all(); cursor.get(); cursor.next()) {
        printers.push_back(cursor.get()->printer_id());
        EXPECT_EQ(cursor.get()->start_time(), 10000000000LL + cursor.get()->printer_id());
        EXPECT_FALSE(cursor.get()->dirty);
    }
    EXPECT_EQ(printers, (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_FALSE(printer::job::find(99));
}

// A row that does not parse (a damaged page: the page cipher has no authentication) is never read as a
// job: not by find, not by any query, and each is logged with its row.
TEST_F(ModelDatabase, DamagedJobRowsArePassedOverAndLogged) {
    const auto job_in = [](const char* name, std::int32_t state) {
        const smart_ref<printer::job> made = make_ref<printer::job>();
        made->set_printer_id(2);
        made->set_name(name);
        made->set_state(state);
        EXPECT_TRUE(made->save(false));
        return made->oid;
    };
    const std::int64_t first = job_in("first", tavrel::processing);
    const struct {
        std::int64_t oid;
        std::string json;
        std::string logged;
    } damaged[] = {
        {8, "[1,2]", "job row 8 holds JSON that does not parse: passed over as damaged"},
        {9, R"({"oid":0,"name":"na_letter_8.5x11in","state":2,"printer_id":2})",
         "job row 9 names another oid (0) in its JSON"},
        {10, R"({"oid":3,"name":"third","state":2,"printer_id":2})", "job row 10 names another oid (3)"},
        {11, R"({"name":"no oid","state":2,"printer_id":2})", "job row 11 names another oid (null)"},
        {12, R"({"oid":"12","state":2,"printer_id":2})", "job row 12 names another oid (\"12\")"},
        // Bytes changed inside the text, as damage in its page leaves it.
        {13, R"({"oid":13,"name":"fXrst\u00","state":2,Xprinter_id":2})",
         "job row 13 holds JSON that does not parse: passed over as damaged"},
    };
    for (const auto& row : damaged)
        ASSERT_EQ(db->exec("INSERT INTO job VALUES(?, 2, 2, ?);", {row.oid, row.json}), 0);
    const std::int64_t last = job_in("last", tavrel::processing);

    CaptureStderr();
    std::vector<std::string> all, unfinished, listed;
    for (auto cursor = printer::job::all(); cursor.get(); cursor.next())
        all.push_back(cursor.get()->name());
    for (auto cursor = tavrel::jobs::unfinished(); cursor.get(); cursor.next())
        unfinished.push_back(cursor.get()->name());
    tavrel::jobs::selection which;
    which.printer_oid = 2;
    which.states = {tavrel::processing};
    for (auto cursor = tavrel::jobs::of_printer(which); cursor.get(); cursor.next())
        listed.push_back(cursor.get()->name());
    bool found = false;
    for (const auto& row : damaged)
        found = found || printer::job::find(row.oid);
    const std::string log = GetCapturedStderr();

    const std::vector<std::string> whole = {"first", "last"};
    EXPECT_EQ(all, whole);
    EXPECT_EQ(unfinished, whole);
    EXPECT_EQ(listed, whole);
    EXPECT_FALSE(found);
    EXPECT_EQ(printer::job::find(first)->name(), "first");
    EXPECT_EQ(printer::job::find(last)->oid, last);
    // One line for each damaged row however often it is read (a query, each find), none from the parser
    // reading on through it.
    for (const auto& row : damaged)
        EXPECT_EQ(tavrel_test::count_of(log, row.logged), 1u) << row.logged << "\n" << log;
    EXPECT_EQ(log.find("ignoring"), std::string::npos) << log;
    EXPECT_EQ(log.find("invalid"), std::string::npos) << log;
}

} // namespace

namespace {

// A row whose state is not one number in both its places (a word, a fraction, a number that 32 bits
// would cut into a job state, the two places differing) is passed over as damaged by find and by every
// query, with one line naming it, never read as a pending job. Every number a save writes reads as
// itself, a job state or not.
TEST_F(ModelDatabase, JobRowsWithoutAWholeStateArePassedOverAndLogged) {
    const auto json_with = [](std::int64_t oid, const std::string& state) {
        return "{\"oid\":" + std::to_string(oid) + ",\"name\":\"row " + std::to_string(oid) +
               "\",\"printer_id\":2" + (state.empty() ? "" : ",\"state\":" + state) + "}";
    };
    const struct {
        std::int64_t oid;
        const char* json_state; // "" for none
        rivlet::database::parameter column;
        std::string logged;
    } damaged[] = {
        {20, "\"completed\"", std::int64_t{6}, "(\"completed\" in its JSON, 6 in its column)"},
        {21, "\"completed\"", std::string("completed"),
         "(\"completed\" in its JSON, completed in its column)"},
        {22, "6", std::string("completed"), "(6 in its JSON, completed in its column)"},
        {23, "6", std::int64_t{2}, "(6 in its JSON, 2 in its column)"},
        {24, "6", nullptr, "(6 in its JSON,  in its column)"},
        {25, "6.5", 6.5, "(6.5 in its JSON, 6.5 in its column)"},
        // Cut to 32 bits it would read as completed.
        {26, "4294967302", std::int64_t{4294967302}, "(4294967302 in its JSON, 4294967302 in its column)"},
        {27, "null", nullptr, "(null in its JSON,  in its column)"},
        {28, "", std::int64_t{0}, "(null in its JSON, 0 in its column)"},
        {29, "true", std::int64_t{1}, "(true in its JSON, 1 in its column)"},
    };
    for (const auto& row : damaged)
        ASSERT_EQ(db->exec("INSERT INTO job VALUES(?, 2, ?, ?);",
                           {row.oid, row.column, json_with(row.oid, row.json_state)}),
                  0);
    std::map<std::string, std::int32_t> whole;
    for (const tavrel::job_state_entry& entry : tavrel::job_states)
        whole[entry.keyword] = entry.state;
    // Numbers that are no job state, as a task may report them.
    whole["beyond"] = 9;
    whole["below"] = -1;
    for (const auto& [name, state] : whole) {
        const smart_ref<printer::job> made = make_ref<printer::job>();
        made->set_printer_id(2);
        made->set_name(name);
        made->set_state(state);
        ASSERT_TRUE(made->save(false));
    }

    CaptureStderr();
    std::map<std::string, std::int32_t> all, found;
    for (auto cursor = printer::job::all(); cursor.get(); cursor.next()) {
        all[cursor.get()->name()] = cursor.get()->state();
        const smart_ref<printer::job> again = printer::job::find(cursor.get()->oid);
        if (again)
            found[again->name()] = again->state();
    }
    std::vector<std::string> unfinished, listed;
    for (auto cursor = tavrel::jobs::unfinished(); cursor.get(); cursor.next())
        unfinished.push_back(cursor.get()->name());
    tavrel::jobs::selection which;
    which.printer_oid = 2;
    for (const tavrel::job_state_entry& entry : tavrel::job_states)
        which.states.push_back(entry.state);
    for (auto cursor = tavrel::jobs::of_printer(which); cursor.get(); cursor.next())
        listed.push_back(cursor.get()->name());
    for (const auto& row : damaged)
        EXPECT_FALSE(printer::job::find(row.oid)) << row.oid;
    const std::string log = GetCapturedStderr();

    EXPECT_EQ(all, whole);
    EXPECT_EQ(found, whole);
    EXPECT_EQ(unfinished,
              (std::vector<std::string>{"pending", "pending-held", "processing", "processing-stopped"}));
    EXPECT_EQ(listed.size(), std::size(tavrel::job_states));
    for (const auto& row : damaged) {
        const std::string line = "job row " + std::to_string(row.oid) +
                                 " holds a state that does not read as one number " + row.logged +
                                 ": passed over as damaged";
        EXPECT_EQ(tavrel_test::count_of(log, line), 1u) << line << "\n" << log;
    }
    EXPECT_EQ(tavrel_test::count_of(log, "passed over as damaged"), std::size(damaged)) << log;
}

TEST(Job, ANewJobComesFromTheIpv4AnyAddress) {
    const tavrel::printer::job fresh;
    const std::string text = fresh.as_json()->to_string();
    EXPECT_NE(text.find(R"("addr":{"address":"0.0.0.0","port":0})"), std::string::npos) << text;
}

// Another program's connection to the model's file, holding the lock it takes with lock while it lives.
class other_program {
public:
    other_program(const std::string& path, const char* lock) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, rivlet::database::vfs_name()) ==
            SQLITE_OK)
            held_ = sqlite3_exec(db_, lock, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~other_program() {
        let_go();
        sqlite3_close(db_);
    }
    other_program(const other_program&) = delete;
    other_program& operator=(const other_program&) = delete;

    bool held() const { return held_; }
    void let_go() {
        if (std::exchange(held_, false))
            sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// Jobs rewritten while another program holds the file's write lock (their rewrites kept in memory) or
// a read (their commit held): every query reads each rewrite in its row's place, picking the job by its
// new state and file and checking that state against its new JSON, and answers the same once the file
// has them. A row damaged in the file stays passed over, told once.
TEST_F(ModelDatabase, RewritesWaitingInMemoryAreReadInTheirRowsPlaceByEveryQuery) {
    const struct {
        const char* name;
        std::int64_t printer;
        std::int32_t stored;
        std::int32_t rewritten; // -1: not rewritten
    } jobs[] = {
        {"ends", 2, tavrel::processing, tavrel::completed},
        {"ends too", 2, tavrel::pending, tavrel::canceled},
        {"starts", 2, tavrel::pending, tavrel::processing},
        {"done before", 2, tavrel::completed, -1},
        {"waiting", 2, tavrel::pending, -1},
        {"elsewhere", 3, tavrel::processing, tavrel::completed},
    };
    const std::vector<std::int32_t> ended = {tavrel::canceled, tavrel::aborted, tavrel::completed};
    const std::vector<std::int32_t> under_way = {tavrel::pending, tavrel::pending_held, tavrel::processing,
                                                 tavrel::processing_stopped};
    std::vector<std::int32_t> every = under_way;
    every.insert(every.end(), ended.begin(), ended.end());
    const auto selection = [](std::vector<std::int32_t> states, std::int32_t limit, std::int32_t newest,
                              bool newest_first) {
        tavrel::jobs::selection which;
        which.printer_oid = 2;
        which.states = std::move(states);
        which.limit = limit;
        which.newest = newest;
        which.newest_first = newest_first;
        return which;
    };
    const struct {
        const char* name;
        tavrel::jobs::selection which;
        std::vector<std::string> listed;
    } queries[] = {
        {"ended", selection(ended, 0, 0, false), {"ends", "ends too", "done before"}},
        {"under way", selection(under_way, 0, 0, false), {"starts", "waiting"}},
        {"every job",
         selection(every, 0, 0, false),
         {"ends", "ends too", "starts", "done before", "waiting"}},
        {"the newest two ended", selection(ended, 0, 2, false), {"ends too", "done before"}},
        {"one ended, newest first", selection(ended, 1, 0, true), {"done before"}},
        {"the first two of every job", selection(every, 2, 0, false), {"ends", "ends too"}},
    };

    const std::string file_of_rewritten = "/spool/rewritten.pdf";
    for (const char* lock : {"BEGIN IMMEDIATE;", "BEGIN; SELECT count(*) FROM job;"}) {
        SCOPED_TRACE(lock);
        ASSERT_EQ(db->exec("DELETE FROM job;"), 0);
        db->keep_busy_writes([] {});
        std::map<std::string, smart_ref<printer::job>> made;
        for (const auto& job : jobs) {
            const smart_ref<printer::job> row = make_ref<printer::job>();
            row->set_name(job.name);
            row->set_printer_id(job.printer);
            row->set_state(job.stored);
            row->set_filename(std::string("/spool/") + job.name + ".pdf");
            ASSERT_TRUE(row->save(false));
            made[job.name] = row;
        }
        // Damaged in the file: its two states differ.
        ASSERT_EQ(
            db->exec("INSERT INTO job VALUES(NULL, 2, 2, ?);",
                     rivlet::database::parameters{R"({"oid":99,"name":"damaged","printer_id":2,"state":6})"}),
            0);
        const std::int64_t damaged = db->last_insert_rowid();
        ASSERT_EQ(db->exec("UPDATE job SET json = json_set(json, '$.oid', oid) WHERE oid = ?;",
                           rivlet::database::parameters{damaged}),
                  0);

        other_program other(path, lock);
        ASSERT_TRUE(other.held());
        for (const auto& job : jobs) {
            if (job.rewritten < 0)
                continue;
            made[job.name]->set_state(job.rewritten);
            if (std::string(job.name) == "ends")
                made[job.name]->set_filename(file_of_rewritten);
            ASSERT_TRUE(made[job.name]->save(false)) << job.name;
        }
        ASSERT_TRUE(db->commit_held());

        // What every query answers, while the rewrites wait and once they are stored.
        const auto read_all = [&] {
            std::vector<std::string> answers;
            for (const auto& query : queries) {
                std::string names = std::string(query.name) + ":";
                for (auto rows = tavrel::jobs::of_printer(query.which); rows.get(); rows.next())
                    names += " " + rows.get()->name();
                answers.push_back(names);
            }
            std::string names = "unfinished:";
            for (auto rows = tavrel::jobs::unfinished(); rows.get(); rows.next())
                names += " " + rows.get()->name();
            answers.push_back(names);
            names = "all:";
            for (auto rows = printer::job::all(); rows.get(); rows.next())
                names += " " + rows.get()->name() + "=" + std::to_string(rows.get()->state());
            answers.push_back(names);
            names = "found:";
            for (const auto& job : jobs)
                if (const smart_ref<printer::job> found = printer::job::find(made[job.name]->oid))
                    names += " " + found->name() + "=" + std::to_string(found->state());
            answers.push_back(names);
            std::set<std::string> files;
            for (const auto& [file, printer_oid] : tavrel::jobs::files_named(
                     {file_of_rewritten, "/spool/ends.pdf", "/spool/waiting.pdf", "/spool/elsewhere.pdf"}))
                files.insert(file + "@" + std::to_string(printer_oid));
            names = "files:";
            for (const std::string& file : files)
                names += " " + file;
            answers.push_back(names);
            return answers;
        };
        std::vector<std::string> expected;
        for (const auto& query : queries) {
            std::string names = std::string(query.name) + ":";
            for (const std::string& name : query.listed)
                names += " " + name;
            expected.push_back(names);
        }
        expected.push_back("unfinished: starts waiting");
        std::string all = "all:", found = "found:";
        for (const auto& job : jobs) {
            const std::string now = std::string(" ") + job.name + "=" +
                                    std::to_string(job.rewritten < 0 ? job.stored : job.rewritten);
            all += now;
            found += now;
        }
        expected.push_back(all);
        expected.push_back(found);
        expected.push_back("files: /spool/elsewhere.pdf@3 " + file_of_rewritten + "@2 /spool/waiting.pdf@2");

        CaptureStderr();
        const std::vector<std::string> waiting = read_all();
        other.let_go();
        ASSERT_EQ(db->retry_commit(), 0);
        ASSERT_FALSE(db->commit_held());
        const std::vector<std::string> stored = read_all();
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(waiting, expected);
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(tavrel_test::count_of(log, "passed over as damaged"), 1u) << log;
        EXPECT_EQ(tavrel_test::count_of(log, "job row " + std::to_string(damaged) + " holds a state"), 1u)
            << log;
        db->keep_busy_writes(nullptr);
    }
}

} // namespace
