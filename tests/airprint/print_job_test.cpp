// Tests of Print-Job and Validate-Job on requests fed through the intake: the job made from the
// attributes, media choice, document formats by name and by first bytes, the job checks, URF
// conversion, the one answer on the print task's first report or after the wait, and the preflight.
// The daemon is a recording stand-in that moves files and keeps the task's completion.
#include "airprint/ipp_bytes.h"
#include "print_job.h"
#include "printer_fixtures.h"
#include "urf.h"

#include "Rivlet/RVSocket.h"

#include "support/airprint_host.h"
#include "support/loopback_peers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::find_text;
using tavrel_test::ipp_message;

// The smallest document the first-bytes check takes as PDF; the tests expect it stored as
// application/pdf with the ".pdf" extension, and expect the moved job file to hold exactly these
// bytes.
constexpr const char* pdf_bytes = "%PDF-1.4\n%%EOF\n";

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A request whose processing runs one of the operations on its printer.
class job_request : public airprint::request {
public:
    using airprint::request::request;
    // Hands the request to whichever operation send installed, together with the printer to target
    // and the responder. operation must be set before the message is processed, or this calls an
    // empty std::function.
    void process_ipp(const respond_function& respond) override {
        operation(smart_ref<airprint::request>(this), target, respond);
    }

    // One of airprint's operation functions, such as print_job, validate_job or
    // validate_job_preflight, chosen by the test per request.
    std::function<void(const smart_ref<airprint::request>&, const smart_ref<airprint::printer>&,
                       const respond_function&)>
        operation;
    // The printer the operation runs on, built by send from the stored row's oid.
    smart_ref<airprint::printer> target;
};

// What the requests are served for: the fixture's spool folder, and the recording daemon's job files and
// print tasks while one is made.
tavrel_test::airprint_host job_host;

// The daemon's part: job files moved into a folder, and the print task's completions kept.
struct recording_daemon {
    // One entry per call of the print hook, in call order. The job, whether it was a preflight,
    // and the completion through which the test later feeds states back.
    struct started_task {
        smart_ref<tavrel::printer::job> job;
        bool preflight;
        airprint::host::state_completion completion;
    };

    // Installs both hooks into the shared job_host, so only one recording_daemon should be live at
    // a time. The wire fixture builds one and then replaces its print hook.
    explicit recording_daemon(const std::string& folder) : jobs(folder) {
        job_host.job_filename = [this](const smart_ref<tavrel::printer>&,
                                       const smart_ref<tavrel::printer::job>& job, const std::string& source,
                                       const std::string& extension) {
            // Kept so tests can check the extension the service chose, e.g. ".pdf" for a PDF or
            // ".jpg" for a JPEG.
            extensions.push_back(extension);
            // The job's name plus the extension: a job named "Minutes" with ".pdf" lands at
            // <jobs>/Minutes.pdf, as the first test expects.
            const std::string to = jobs + "/" + job->name() + extension;
            // A failed move reports false to the service and leaves the job's filename unchanged.
            if (::rename(source.c_str(), to.c_str()) != 0)
                return false;
            // The job is pointed at its moved file only after the rename succeeded.
            job->set_filename(to);
            return true;
        };
        // Records the task and nothing else. No state reaches the service until a test calls
        // report, which lets tests check what happens before the first report.
        job_host.print = [this](const smart_ref<tavrel::printer>&, const smart_ref<tavrel::printer::job>& job,
                                bool preflight, airprint::host::state_completion completion) {
            // The completion is moved into the record; report calls it and end drops it.
            tasks.push_back({job, preflight, std::move(completion)});
        };
    }
    // Clears the hooks and restores the first-report timeout. The timeout is shared by every later
    // test, and one test sets it to 0.
    ~recording_daemon() {
        job_host.job_filename = nullptr;
        job_host.print = nullptr;
        airprint::job_daemon::first_report_timeout_ms = airprint::default_first_report_timeout_ms;
    }

    // A report of the task, stored first as the daemon stores it.
    void report(std::size_t task, int state) {
        // The state is set and saved before the completion runs, so anything the completion reads
        // from the store already sees the new state. Must not be called after end(task), since the
        // completion is then empty.
        tasks[task].job->set_state(state);
        tasks[task].job->save(false);
        // The second argument is always 0 here.
        tasks[task].completion(state, 0);
    }
    // The task's process has ended: the daemon lets go of the completion.
    void end(std::size_t task) { tasks[task].completion = nullptr; }

    // Folder the job files are moved into; the tests pass <fixture folder>/jobs.
    std::string jobs;
    // Extensions in the order the job-file hook was called; tests clear it between cases.
    std::vector<std::string> extensions;
    // Started tasks, indexed by report and end; tests clear it so that index 0 is the request just
    // sent.
    std::vector<started_task> tasks;
};

// The printer that requests to the test's path are for, and whether its print task completes. Set by
// the wire tests.
smart_ref<airprint::printer> wire_printer;
// Read by the wire fixture's print hook for preflight tasks only: true reports completed, false
// reports aborted. TearDown resets it to true.
bool wire_task_completes = true;

// What the operation checks do in the service, cut down to what these tests send: Print-Job and
// Validate-Job on the one printer, the preflight when credentials come.
class wire_request : public airprint::request {
public:
    using airprint::request::request;
    // Dispatches on the IPP operation code in the parsed message, unlike job_request, whose
    // operation the test picks directly.
    void process_ipp(const respond_function& respond) override {
        // Wraps this request for the operation call.
        const smart_ref<airprint::request> self(this);
        // Only the operation code decides what runs; the printer is always wire_printer.
        switch (ippGetOperation(message())) {
        // Print-Job always goes to print_job, with or without credentials.
        case IPP_OP_PRINT_JOB:
            airprint::print_job(self, wire_printer, respond);
            return;
        case IPP_OP_VALIDATE_JOB:
            // Both a user and a password must have come with the request for the preflight to run.
            // Either one empty falls back to the plain validate_job.
            if (!user.empty() && !password.empty())
                airprint::validate_job_preflight(self, wire_printer, respond);
            else
                airprint::validate_job(self, wire_printer, respond);
            return;
        // Any other operation gets the base request's own handling.
        default:
            airprint::request::process_ipp(respond);
        }
    }
};

// Bound before any test runs, ahead of the manager's binding of every path.
const bool wire_binding_bound = [] {
    // Every POST with content type application/ipp to /printer/wire makes a wire_request bound to
    // job_host, with airprint's body and message callbacks. The lambda runs once during static
    // initialisation, and the wire fixture asserts the result.
    rivlet::http::server::bind_post(
        "/printer/wire", "application/ipp",
        [](const smart_ref<rivlet::http::connection>& source, std::int32_t method, std::uint16_t major,
           std::uint16_t minor, const smart_ref<rivlet::uri>& target) -> smart_ref<rivlet::http::request> {
            // The factory passes the HTTP method and version straight through to the request.
            return make_ref<wire_request>(method, major, minor, target, source, &job_host);
        },
        airprint::ipp_body_was_received, airprint::ipp_message_was_received);
    // Only the side effect matters; the value exists so the binding runs before main.
    return true;
}();

// The serialised IPP request: operation attributes, then the job attributes that fill is given.
std::string ipp_bytes(ipp_op_t operation, const std::function<void(ipp_t*)>& fill) {
    // Every request carries the same printer-uri and requesting-user-name "ann". The URI path does
    // not decide the printer in the direct tests, where send sets the target itself.
    ipp_t* message = ippNewRequest(operation);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost:9631/printer/x");
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "ann");
    // fill may be empty, giving a request with the two operation attributes only.
    if (fill)
        fill(message);
    // Serialised to wire bytes, so the message can be freed before returning.
    const std::string bytes = tavrel_test::serialised(message);
    ippDelete(message);
    return bytes;
}

// Builds media-col { media-size { x-dimension, y-dimension } } in hundredths of a millimetre. For
// example, 21590 x 27940 is 8.5 x 11 in, which the tests map to na_letter_8.5x11in.
void add_media_col(ipp_t* message, int width, int height) {
    ipp_t* size = ippNew();
    // The member tag is IPP_TAG_ZERO because attributes inside a collection belong to no group.
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", width);
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", height);
    ipp_t* collection = ippNew();
    ippAddCollection(collection, IPP_TAG_ZERO, "media-size", size);
    // Only the outer media-col goes into the job group.
    ippAddCollection(message, IPP_TAG_JOB, "media-col", collection);
    ippDelete(size);
    ippDelete(collection);
}

// One answer as the test reads it.
struct job_answer {
    // Stays 0 only if the responder never set a status.
    int http_status = 0;
    // -1 means the response carried no IPP message, as with the preflight's 401.
    int ipp_status = -1;
    // The tests expect "(absent)" here when an OK answer has no status-message.
    std::string message;
    // The job-state enum as text: "3" for pending, "5" for processing.
    std::string job_state;
    // job-state-reasons as text, e.g. "job-printing" after a processing report.
    std::string job_reasons;
    // The job's oid as text, compared with the stored job's oid.
    std::string job_id;
    // The WWW-Authenticate header, empty unless the response set one.
    std::string authenticate;
    // The unsupported-attributes group: "name=values" of each attribute, in order.
    std::vector<std::string> unsupported;
    // Whether the responder asked for the connection to be closed after this answer; the
    // preflight's 401 does.
    bool close = false;
};

// Each test gets printer rows from PrinterRows, a spool folder and a jobs folder, and collects
// every answer sent for its requests.
class PrintJob : public tavrel_test::PrinterRows {
protected:
    // The base SetUp runs first, because folder comes from it.
    void SetUp() override {
        PrinterRows::SetUp();
        spool = folder / "Spooler";
        std::filesystem::create_directory(spool);
        // The jobs folder is where recording_daemon moves job files.
        std::filesystem::create_directory(folder / "jobs");
        // Spooled documents and preflight files alike, as the service makes both in its spool folder.
        job_host.spool_file = [this] {
            // mkstemp rewrites the XXXXXX in place, which is why pattern is a mutable string
            // passed through data().
            std::string pattern = spool + "/XXXXXX";
            const int descriptor = ::mkstemp(pattern.data());
            if (descriptor < 0)
                return std::string();
            ::close(descriptor);
            return pattern;
        };
    }
    // Drops every hook the test installed on the shared job_host, so the next test starts without
    // them.
    void TearDown() override { job_host.reset(); }

    // Sends the request with its document to operation on row's printer; the answers it got so far
    // keep arriving in answers.
    smart_ref<job_request> send(const smart_ref<tavrel::printer>& row,
                                void (*operation)(const smart_ref<airprint::request>&,
                                                  const smart_ref<airprint::printer>&,
                                                  const airprint::request::respond_function&),
                                const std::string& ipp, const std::string& document,
                                const std::string& user = "", const std::string& password = "") {
        // No connection is attached; answers reach the test only through respond.
        const auto incoming =
            make_ref<job_request>(3, 1, 1, make_ref<rivlet::uri>("/printer/x"), nullptr, &job_host);
        // An empty user or password is how the tests send no credentials.
        incoming->user = user;
        incoming->password = password;
        incoming->operation = operation;
        // Built from the oid, so row changes must be saved before send for the operation to see
        // them.
        incoming->target = make_ref<airprint::printer>(static_cast<std::uint64_t>(row->oid));
        // Captures the shared_ptr by value. An answer that arrives after the fixture is gone, when
        // a job's first-report wait ends late, still lands in a live vector.
        const airprint::request::respond_function respond =
            [heard_answers = heard_answers](const smart_ref<rivlet::http::response>& made, bool close) {
                job_answer heard;
                heard.http_status = made->status;
                heard.close = close;
                heard.authenticate = made->header("WWW-Authenticate");
                // Only an airprint::response carries an IPP message. A plain HTTP answer such as a
                // 401 leaves the IPP fields at their defaults.
                const auto* ipp_answer = dynamic_cast<const airprint::response*>(made.get());
                if (ipp_answer != nullptr && ipp_answer->ipp() != nullptr) {
                    ipp_t* message = ipp_answer->ipp();
                    heard.ipp_status = ippGetStatusCode(message);
                    heard.message = find_text(message, "status-message");
                    heard.job_state = find_text(message, "job-state");
                    heard.job_reasons = find_text(message, "job-state-reasons");
                    heard.job_id = find_text(message, "job-id");
                    // Walks every attribute, keeping those in the unsupported group in response
                    // order as "name=values", e.g. "media=iso_a0_841x1189mm".
                    for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute != nullptr;
                         attribute = ippNextAttribute(message))
                        if (ippGetGroupTag(attribute) == IPP_TAG_UNSUPPORTED_GROUP)
                            heard.unsupported.push_back(std::string(ippGetName(attribute)) + "=" +
                                                        tavrel_test::value_text(attribute));
                }
                heard_answers->push_back(heard);
            };
        // The HTTP body is the IPP message followed directly by the document bytes, as a client
        // sends it.
        const std::string body = ipp + document;
        // The whole body is delivered in one chunk, and the intake must return false for it.
        EXPECT_FALSE(incoming->body_was_received(body.data(), body.size(), respond));
        // Starts processing. Refusals are answered during this call, while an accepted job's file
        // work continues afterwards.
        incoming->message_was_received(respond);
        // The job's file is made later, as the service makes it off the run loop.
        EXPECT_TRUE(tavrel_test::run_until([] { return job_host.job_files_under_way == 0; }));
        return incoming;
    }

    // Counts every stored job row by walking the cursor; tests compare it before and after a
    // request to show a refusal stored nothing.
    std::size_t stored_jobs() {
        std::size_t count = 0;
        for (auto jobs = tavrel::printer::job::all(); jobs.get(); jobs.next())
            ++count;
        return count;
    }

    // Path of <folder>/Spooler, where spool_file makes its files.
    std::string spool;
    // Shared with the respond functions: a job left unanswered by a test may still be answered after
    // the test, when its wait for the first report ends.
    std::shared_ptr<std::vector<job_answer>> heard_answers = std::make_shared<std::vector<job_answer>>();
    // A plain reference to the shared vector, so tests can index and clear it directly.
    std::vector<job_answer>& answers = *heard_answers;
};

// A full Print-Job sent with credentials: the attributes map onto the stored job, and the one
// answer waits for the task's first report.
TEST_F(PrintJob, AJobIsStoredFromItsAttributesAndAnsweredOnceOnTheFirstReport) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = colour_duplex_secure();
    send(row, airprint::print_job,
         ipp_bytes(IPP_OP_PRINT_JOB,
                   [](ipp_t* message) {
                       ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Minutes");
                       ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                                    "application/pdf");
                       ippAddBoolean(message, IPP_TAG_OPERATION, "ipp-attribute-fidelity", 0);
                       ippAddInteger(message, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 3);
                       ippAddString(message, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr,
                                    "two-sided-short-edge");
                       ippAddString(message, IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-mode", nullptr,
                                    "monochrome");
                       ippAddInteger(message, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested", 4);
                       ippAddInteger(message, IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", 5);
                       ippAddRange(message, IPP_TAG_JOB, "page-ranges", 2, 5);
                       add_media_col(message, 21590, 27940);
                   }),
         pdf_bytes, "ann", "secret");
    // No answer before the daemon has reported anything.
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(daemon.tasks.size(), 1u);
    EXPECT_FALSE(daemon.tasks[0].preflight);
    EXPECT_EQ(daemon.extensions, (std::vector<std::string>{".pdf"}));

    // Looked up again by oid so the checks read the stored row, not the task's copy of the job.
    const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(daemon.tasks[0].job->oid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->printer_id(), row->oid);
    EXPECT_EQ(stored->name(), "Minutes");
    EXPECT_EQ(stored->format(), "application/pdf");
    EXPECT_EQ(stored->copies(), 3);
    // two-sided-short-edge is stored as duplex 2; the duplex 0 cases elsewhere have no accepted
    // sides value.
    EXPECT_EQ(stored->duplex(), 2);
    // output-mode monochrome gives 8 bits per pixel; colour gives 24 in the colour test.
    EXPECT_EQ(stored->bpp(), 8);
    EXPECT_EQ(stored->orientation(), 4);
    EXPECT_EQ(stored->print_quality(), 5);
    // The range 2-5 becomes first_page 2 and last_page 5.
    EXPECT_EQ(stored->first_page(), 2);
    EXPECT_EQ(stored->last_page(), 5);
    EXPECT_FALSE(stored->fit_to_page());
    EXPECT_EQ(stored->state(), tavrel::pending);
    EXPECT_EQ(stored->username(), "ann");
    // The password is checked on the task's job object, not on the reloaded row.
    EXPECT_EQ(daemon.tasks[0].job->password(), "secret");
    ASSERT_TRUE(stored->media());
    // Chosen from the 21590 x 27940 media-col.
    EXPECT_EQ(stored->media()->name, "na_letter_8.5x11in");
    // The service asked for ".pdf", and the hook moved the spooled file to the job's name plus
    // that extension.
    EXPECT_EQ(stored->filename(), folder / "jobs/Minutes.pdf");
    EXPECT_EQ(read_text(stored->filename()), pdf_bytes);

    // Processing is the first report and releases the answer. The later completed report must not
    // add a second one.
    daemon.report(0, tavrel::processing);
    daemon.report(0, tavrel::completed);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_OK);
    EXPECT_EQ(answers[0].job_id, std::to_string(stored->oid));
    // The answer carries the state from the first report, processing, not the later completed.
    EXPECT_EQ(answers[0].job_state, "5");
    EXPECT_EQ(answers[0].job_reasons, "job-printing");
    EXPECT_FALSE(answers[0].close);
}

// The paper comes from the size or the name asked for when the printer has it loaded (or it is the
// default), else the default paper is taken: no failure, with or without ipp-attribute-fidelity, but
// the answer says so, naming media-col or media among the unsupported attributes.
TEST_F(PrintJob, MediaComesFromSizeOrNameAndOtherwiseFromTheDefaultWhichTheAnswerTells) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = plain_photo_envelope(); // Letter loaded; 4x6 not loaded
    const auto named = [](const char* name) {
        return [name](ipp_t* m) { ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, name); };
    };
    const auto sized = [](int width, int height) {
        return [width, height](ipp_t* m) { add_media_col(m, width, height); };
    };
    const std::string asked_a4 = "media-col={media-size={x-dimension=21000 y-dimension=29700}}";
    const std::string asked_4x6 = "media-col={media-size={x-dimension=10160 y-dimension=15240}}";
    struct media_case {
        const char* name;
        std::function<void(ipp_t*)> fill;
        const char* chosen;
        std::vector<std::string> unsupported;
    };
    // Every case ends on Letter, the default. Only the unsupported group and status tell an exact
    // match from a substitution.
    const media_case cases[] = {
        {"no media-col or media", nullptr, "na_letter_8.5x11in", {}},
        {"the default's size", sized(21590, 27940), "na_letter_8.5x11in", {}},
        {"the default's name", named("na_letter_8.5x11in"), "na_letter_8.5x11in", {}},
        {"a size the printer lacks", sized(21000, 29700), "na_letter_8.5x11in", {asked_a4}},
        {"a size not loaded", sized(10160, 15240), "na_letter_8.5x11in", {asked_4x6}},
        {"a name not loaded",
         named("na_index-4x6_4x6in"),
         "na_letter_8.5x11in",
         {"media=na_index-4x6_4x6in"}},
        {"an unknown name", named("iso_a0_841x1189mm"), "na_letter_8.5x11in", {"media=iso_a0_841x1189mm"}},
    };
    // Each case runs with fidelity off and on: a substituted paper is never a refusal, even with
    // fidelity.
    for (const bool fidelity : {false, true}) {
        for (const media_case& entry : cases) {
            SCOPED_TRACE(std::string(entry.name) + (fidelity ? " with fidelity" : ""));
            const auto fill = [&entry, fidelity](ipp_t* m) {
                ippAddBoolean(m, IPP_TAG_OPERATION, "ipp-attribute-fidelity", fidelity);
                if (entry.fill)
                    entry.fill(m);
            };
            // Any named attribute turns OK into successful-ok-ignored-or-substituted.
            const int status =
                entry.unsupported.empty() ? IPP_STATUS_OK : IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED;
            answers.clear();
            // Validate-Job with no document still reports the same unsupported media.
            send(row, airprint::validate_job, ipp_bytes(IPP_OP_VALIDATE_JOB, fill), "");
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].ipp_status, status);
            EXPECT_EQ(answers[0].unsupported, entry.unsupported);

            // Cleared so that task 0 is this case's job.
            daemon.tasks.clear();
            answers.clear();
            send(row, airprint::print_job, ipp_bytes(IPP_OP_PRINT_JOB, fill), pdf_bytes);
            ASSERT_EQ(daemon.tasks.size(), 1u);
            ASSERT_TRUE(daemon.tasks[0].job->media());
            EXPECT_EQ(daemon.tasks[0].job->media()->name, entry.chosen);
            EXPECT_TRUE(answers.empty());
            // Releases the held Print-Job answer, which must name the same substitution as
            // Validate-Job.
            daemon.report(0, tavrel::processing);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].ipp_status, status);
            EXPECT_EQ(answers[0].unsupported, entry.unsupported);
        }
    }

    // Fidelity still refuses a value the printer cannot honour beside a paper it substitutes, and names
    // both.
    answers.clear();
    // The printer lacks two-sided printing, and A4 is substituted. With fidelity, sides makes it a
    // refusal, and both are named: sides first, then media-col, whatever order the request used.
    daemon.tasks.clear();
    send(row, airprint::print_job,
         ipp_bytes(IPP_OP_PRINT_JOB,
                   [](ipp_t* m) {
                       ippAddBoolean(m, IPP_TAG_OPERATION, "ipp-attribute-fidelity", 1);
                       add_media_col(m, 21000, 29700);
                       ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
                   }),
         pdf_bytes);
    EXPECT_TRUE(daemon.tasks.empty());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
    EXPECT_EQ(answers[0].unsupported, (std::vector<std::string>{"sides=two-sided-long-edge", asked_a4}));

    // A loaded medium is taken by size and by name.
    row->media_sizes[1]->ready = true;
    // Saved so that the printer the operations build from the oid sees the 4x6 as loaded.
    ASSERT_TRUE(row->save(true));
    // The same loaded 4x6 is asked for once by size and once by name, and both give it with
    // nothing named unsupported.
    for (const auto& fill :
         std::vector<std::function<void(ipp_t*)>>{sized(10160, 15240), named("na_index-4x6_4x6in")}) {
        daemon.tasks.clear();
        answers.clear();
        send(row, airprint::print_job, ipp_bytes(IPP_OP_PRINT_JOB, fill), pdf_bytes);
        ASSERT_EQ(daemon.tasks.size(), 1u);
        EXPECT_EQ(daemon.tasks[0].job->media()->name, "na_index-4x6_4x6in");
        daemon.report(0, tavrel::processing);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_OK);
        EXPECT_TRUE(answers[0].unsupported.empty());
    }
}

// IPP/2.0 clients ask for colour with print-color-mode, older ones with output-mode; the printer
// offers both, so both decide the job's colour depth.
TEST_F(PrintJob, ColourModeComesFromPrintColorModeOrOutputMode) {
    // The job's depth is 8 or 24 bits per pixel, depending on which colour keyword wins.
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = colour_duplex_secure();
    struct mode_case {
        const char* output_mode;
        const char* print_color_mode;
        int bpp;
    };
    // print-color-mode wins when both come, e.g. output-mode color with print-color-mode
    // monochrome gives 8. "auto" leaves the decision to output-mode, so monochrome with auto gives
    // 8.
    const mode_case cases[] = {
        {"monochrome", nullptr, 8}, {"color", nullptr, 24},     {nullptr, "monochrome", 8},
        {nullptr, "color", 24},     {"color", "monochrome", 8}, {"monochrome", "color", 24},
        {"monochrome", "auto", 8},
    };
    for (const mode_case& entry : cases) {
        daemon.tasks.clear();
        answers.clear();
        send(row, airprint::print_job,
             ipp_bytes(IPP_OP_PRINT_JOB,
                       [&entry](ipp_t* m) {
                           if (entry.output_mode)
                               ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-mode", nullptr,
                                            entry.output_mode);
                           if (entry.print_color_mode)
                               ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr,
                                            entry.print_color_mode);
                       }),
             pdf_bytes, "ann", "secret");
        // Names the case in failure messages, with "-" for an attribute not sent.
        const std::string label = std::string(entry.output_mode ? entry.output_mode : "-") + " / " +
                                  (entry.print_color_mode ? entry.print_color_mode : "-");
        ASSERT_EQ(daemon.tasks.size(), 1u) << label;
        // Checks the bits per pixel stored on the task's job against the case.
        EXPECT_EQ(daemon.tasks[0].job->bpp(), entry.bpp) << label;
    }
}

// A client's label can be wrong: the document's first bytes decide what it is printed as, and a
// document that is none of the formats taken is refused before a job exists.
TEST_F(PrintJob, TheFormatIsToldByTheDocumentsFirstBytesWhateverItIsNamed) {
    recording_daemon daemon(folder / "jobs");
    // An eight-bit printer; the document format is the only thing that varies.
    const smart_ref<tavrel::printer> row = eight_bit();
    struct format_case {
        const char* named; // null: no document-format
        std::string document;
        const char* stored; // null: refused
        const char* extension;
    };
    // The JPEG start of image and a following marker, then filler; only the first bytes matter.
    const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg";
    // The eight-byte PNG signature, then filler. The truncated case below sends only its first
    // four bytes.
    const std::string png = "\x89PNG\r\n\x1A\n....";
    // The label never overrides the bytes: octet-stream, a wrong type, or an upper-case name all
    // give the detected format. Leading CR LF before %PDF is still PDF. Short or unknown bytes are
    // refused whatever the label says.
    const format_case cases[] = {
        {nullptr, pdf_bytes, "application/pdf", ".pdf"},
        {"application/octet-stream", jpeg, "image/jpeg", ".jpg"},
        {nullptr, png, "image/png", ".png"},
        {"IMAGE/PNG", png, "image/png", ".png"},
        {"application/pdf", jpeg, "image/jpeg", ".jpg"},
        {"application/pdf", png, "image/png", ".png"},
        {"image/urf", pdf_bytes, "application/pdf", ".pdf"},
        {"image/png", std::string("\r\n\r\n") + pdf_bytes, "application/pdf", ".pdf"},
        {"image/jpeg", "anything", nullptr, nullptr},
        {"application/pdf", "garbage that is no PDF", nullptr, nullptr},
        {"application/pdf", "%PD", nullptr, nullptr},
        {"image/png", "\x89PNG", nullptr, nullptr},
        {"text/plain", "hello", nullptr, nullptr},
        {nullptr, "hello", nullptr, nullptr},
    };
    for (const format_case& entry : cases) {
        SCOPED_TRACE(std::string(entry.named ? entry.named : "(none)") + " " + entry.document);
        daemon.tasks.clear();
        daemon.extensions.clear();
        answers.clear();
        const std::size_t before = stored_jobs();
        send(row, airprint::print_job,
             ipp_bytes(IPP_OP_PRINT_JOB,
                       [&entry](ipp_t* message) {
                           if (entry.named != nullptr)
                               ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format",
                                            nullptr, entry.named);
                       }),
             entry.document);
        // A refusal is answered at once, starts no task and adds no row.
        if (entry.stored == nullptr) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
            EXPECT_TRUE(daemon.tasks.empty());
            EXPECT_EQ(stored_jobs(), before);
            continue;
        }
        ASSERT_EQ(daemon.tasks.size(), 1u);
        // The stored format and the extension both follow the detected bytes, not the label.
        EXPECT_EQ(daemon.tasks[0].job->format(), entry.stored);
        EXPECT_EQ(daemon.extensions, (std::vector<std::string>{entry.extension}));
    }
    // Nothing was left in the spool folder.
    EXPECT_TRUE(std::filesystem::is_empty(spool));
}

// Copies and page ranges out of range, and an unsupported format, are refused the same way by
// Print-Job and Validate-Job.
TEST_F(PrintJob, CopiesAndPageRangesOutsideTheirBoundsAreRefusedByBothOperations) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = eight_bit();
    struct bad_case {
        const char* name;
        std::function<void(ipp_t*)> fill;
        ipp_status_t status;
    };
    // Copies must be 1 to 9999, so 0 and 10000 fail and 9999 passes. A range must start at 1 or
    // above and not run backwards. A text/plain label is refused here even though PDF bytes
    // follow.
    const bad_case cases[] = {
        {"copies 0", [](ipp_t* m) { ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 0); },
         IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES},
        {"copies 10000", [](ipp_t* m) { ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 10000); },
         IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES},
        {"page-ranges 0-3", [](ipp_t* m) { ippAddRange(m, IPP_TAG_JOB, "page-ranges", 0, 3); },
         IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES},
        {"page-ranges 5-2", [](ipp_t* m) { ippAddRange(m, IPP_TAG_JOB, "page-ranges", 5, 2); },
         IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES},
        {"document-format text/plain",
         [](ipp_t* m) {
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "text/plain");
         },
         IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED},
        {"copies 9999 and page-ranges 1-1",
         [](ipp_t* m) {
             ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 9999);
             ippAddRange(m, IPP_TAG_JOB, "page-ranges", 1, 1);
         },
         IPP_STATUS_OK},
    };
    for (const bad_case& entry : cases) {
        // Both operations get bytes labelled Print-Job; the function called decides what runs.
        for (const auto operation : {airprint::print_job, airprint::validate_job}) {
            SCOPED_TRACE(std::string(entry.name) +
                         (operation == airprint::print_job ? " print" : " validate"));
            answers.clear();
            daemon.tasks.clear();
            const std::size_t before = stored_jobs();
            send(row, operation, ipp_bytes(IPP_OP_PRINT_JOB, entry.fill), pdf_bytes);
            // An accepted Print-Job starts a task and its answer waits for a report, so there is
            // nothing to check in answers.
            if (entry.status == IPP_STATUS_OK && operation == airprint::print_job) {
                EXPECT_EQ(daemon.tasks.size(), 1u);
                continue;
            }
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].ipp_status, entry.status);
            // The refusal travels as an IPP status inside an HTTP 200.
            EXPECT_EQ(answers[0].http_status, 200);
            EXPECT_TRUE(daemon.tasks.empty());
            EXPECT_EQ(stored_jobs(), before);
            // An accepted Validate-Job carries no status-message.
            if (entry.status == IPP_STATUS_OK) {
                EXPECT_EQ(answers[0].message, "(absent)");
            }
        }
    }
}

// The unsupported-attributes group names each attribute with only the values the printer does not
// honour, in their order, however many values come; the job goes without an attribute whose first
// value is not honoured and takes the first of the others.
TEST_F(PrintJob, UnsupportedValuesAreNamedWithOnlyThoseValues) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = eight_bit(); // a spooler printer: one side, A4 only
    // 10000 finishings values: each even index is 3, and each odd index i is 4 + i % 3.
    const auto many_finishings = [](ipp_t* m) {
        std::vector<int> values;
        for (int i = 0; i < 10000; ++i)
            values.push_back(i % 2 == 0 ? 3 : 4 + i % 3);
        ippAddIntegers(m, IPP_TAG_JOB, IPP_TAG_ENUM, "finishings", static_cast<int>(values.size()),
                       values.data());
    };
    std::string many_refused;
    // The expected refused list, built from the odd indices in the same order. It starts 5,4,6 for
    // i = 1, 3, 5, and the honoured 3s are left out.
    for (int i = 1; i < 10000; i += 2)
        many_refused += (many_refused.empty() ? "" : ",") + std::to_string(4 + i % 3);
    // Each case gives the expected unsupported group, plus the first_page and duplex the stored
    // job must take.
    const struct {
        const char* name;
        std::function<void(ipp_t*)> fill;
        std::vector<std::string> unsupported;
        int first_page;
        int duplex;
    } cases[] = {
        {"finishings 3,4,3,5",
         [](ipp_t* m) {
             const int values[] = {3, 4, 3, 5};
             ippAddIntegers(m, IPP_TAG_JOB, IPP_TAG_ENUM, "finishings", 4, values);
         },
         {"finishings=4,5"},
         0,
         0},
        {"ten thousand finishings", many_finishings, {"finishings=" + many_refused}, 0, 0},
        {"page-ranges 2-3,5-6",
         [](ipp_t* m) {
             // The first range 2-3 is honoured and gives first_page 2; only 5-6 is named.
             const int lower[] = {2, 5};
             const int upper[] = {3, 6};
             ippAddRanges(m, IPP_TAG_JOB, "page-ranges", 2, lower, upper);
         },
         {"page-ranges=5-6"},
         2,
         0},
        {"sides and a resolution",
         [](ipp_t* m) {
             // Both are refused, and the group lists printer-resolution before sides although the
             // request sends sides first. The job keeps duplex 0.
             ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-short-edge");
             ippAddResolution(m, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, 300, 300);
         },
         {"printer-resolution=300dpi", "sides=two-sided-short-edge"},
         0,
         0},
        {"a paper of no size the printer lists",
         [](ipp_t* m) { add_media_col(m, 100, 100); },
         {"media-col={media-size={x-dimension=100 y-dimension=100}}"},
         0,
         0},
        {"job-hold-until as a name",
         [](ipp_t* m) { ippAddString(m, IPP_TAG_JOB, IPP_TAG_NAME, "job-hold-until", nullptr, "no-hold"); },
         {},
         0,
         0},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Validate-Job runs first, then Print-Job; both must name the same values.
        for (const auto operation : {airprint::validate_job, airprint::print_job}) {
            answers.clear();
            daemon.tasks.clear();
            send(row, operation, ipp_bytes(IPP_OP_PRINT_JOB, entry.fill), pdf_bytes);
            if (operation == airprint::print_job) {
                ASSERT_EQ(daemon.tasks.size(), 1u);
                EXPECT_EQ(daemon.tasks[0].job->first_page(), entry.first_page);
                EXPECT_EQ(daemon.tasks[0].job->duplex(), entry.duplex);
                // Releases the held Print-Job answer.
                daemon.report(0, tavrel::processing);
            }
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].ipp_status,
                      entry.unsupported.empty() ? IPP_STATUS_OK : IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED);
            EXPECT_EQ(answers[0].unsupported, entry.unsupported);
        }
    }
}

// A printer whose queue refuses jobs refuses them too, stores nothing and starts no task; once the
// queue takes jobs again, so does the printer.
TEST_F(PrintJob, APrinterWhoseQueueRefusesJobsRefusesBothOperations) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = eight_bit();
    // Set on the stored row and saved, so the operations see it through the oid.
    row->reasons = tavrel::printer::not_accepting_jobs;
    ASSERT_TRUE(row->save(true));
    for (const auto operation : {airprint::print_job, airprint::validate_job}) {
        answers.clear();
        // Both operations are refused, and answer with HTTP 200 carrying the IPP status.
        send(row, operation, ipp_bytes(IPP_OP_PRINT_JOB, nullptr), pdf_bytes);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS);
        EXPECT_EQ(answers[0].http_status, 200);
    }
    EXPECT_TRUE(daemon.tasks.empty());
    // Neither refusal left a job row or started a task.
    EXPECT_EQ(stored_jobs(), 0u);

    // Clearing the flag and saving lets the next Validate-Job succeed.
    row->reasons = 0;
    ASSERT_TRUE(row->save(true));
    answers.clear();
    send(row, airprint::validate_job, ipp_bytes(IPP_OP_VALIDATE_JOB, nullptr), "");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_OK);
}

TEST_F(PrintJob, UrfIsConvertedBeforeTheHandOverAndBadUrfIsAFormatError) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = eight_bit();
    // One white gray page of 4 x 4 pixels.
    std::string urf("UNIRAST\0\0\0\0\1", 12);
    // The length is given explicitly because the bytes contain zeros, which would end a C string
    // early.
    const std::string header(
        "\x08\x01\x01\x04\0\0\0\0\0\0\0\0\0\0\0\x04\0\0\0\x04\0\0\x01\x2C\0\0\0\0\0\0\0\0", 32);
    const std::string good = urf + header + std::string("\x03\x80", 2);
    // Differs from good only in its first byte.
    const std::string bad = urf + header + std::string("\x09\x80", 2); // ten lines on a page of four
    // Only the good document is labelled. The bad one is sent with no document-format and is still
    // taken as URF by its first bytes.
    const auto fill = [](ipp_t* message) {
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "image/urf");
    };
    ::testing::internal::CaptureStderr();
    // Both requests go out before any waiting. Conversion finishes later, so the checks wait below
    // for one task and one answer.
    send(row, airprint::print_job, ipp_bytes(IPP_OP_PRINT_JOB, fill), good);
    send(row, airprint::print_job, ipp_bytes(IPP_OP_PRINT_JOB, nullptr), bad);
    // The good URF must reach the daemon and the bad one must be answered.
    EXPECT_TRUE(tavrel_test::run_until([&] { return daemon.tasks.size() == 1 && answers.size() == 1; }));
    ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(daemon.tasks.size(), 1u);
    // The converted document is handed over as PDF: the format, the ".pdf" extension and the
    // file's leading "%PDF" all agree.
    EXPECT_EQ(daemon.tasks[0].job->format(), "application/pdf");
    EXPECT_EQ(daemon.extensions, (std::vector<std::string>{".pdf"}));
    EXPECT_EQ(read_text(daemon.tasks[0].job->filename()).rfind("%PDF", 0), 0u);
    ASSERT_EQ(answers.size(), 1u);
    // The unparsable URF is refused with a document-format error and its own message.
    EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR);
    EXPECT_EQ(answers[0].message, "Unable to parse urf");
    // Only the good URF left a stored row.
    EXPECT_EQ(stored_jobs(), 1u);
}

TEST_F(PrintJob, AnAbortedFirstReportFailsAndASilentTaskIsAnsweredWithTheStoredState) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = eight_bit();
    // The first job's answer is held until its first report.
    send(row, airprint::print_job, ipp_bytes(IPP_OP_PRINT_JOB, nullptr), pdf_bytes);
    ::testing::internal::CaptureStderr();
    // An aborted first report is answered as an internal error.
    daemon.report(0, tavrel::aborted);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_ERROR_INTERNAL);
    EXPECT_EQ(answers[0].message, "print job failed");

    answers.clear();
    // With no wait, the answer comes from the stored state without any report: pending, sent as
    // "3".
    airprint::job_daemon::first_report_timeout_ms = 0;
    send(row, airprint::print_job, ipp_bytes(IPP_OP_PRINT_JOB, nullptr), pdf_bytes);
    EXPECT_TRUE(tavrel_test::run_until([&] { return !answers.empty(); }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ipp_status, IPP_STATUS_OK);
    EXPECT_EQ(answers[0].job_state, "3");
    // Task 1 is the second job, because tasks were not cleared after the first.
    EXPECT_EQ(answers[0].job_id, std::to_string(daemon.tasks[1].job->oid));
    // The late report changes nothing.
    daemon.report(1, tavrel::processing);
    // After the one answer, a report adds nothing.
    EXPECT_EQ(answers.size(), 1u);
}

// A job whose file the daemon did not make is answered as the daemon says why: a store that stayed
// busy as busy (the client sends it again), a folder that does not answer as the device's fault, any
// other failure as an internal one; no task starts.
TEST_F(PrintJob, AJobFileNotMadeIsAnsweredAsTheDaemonTellsWhy) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = eight_bit();
    // Each outcome the job-file step can give maps to one IPP status, and its text passes through
    // unchanged as status-message.
    const struct {
        airprint::job_file_result result;
        const char* message;
        ipp_status_t status;
    } cases[] = {
        {airprint::job_file_result::storage_busy, "the service's storage is busy", IPP_STATUS_ERROR_BUSY},
        {airprint::job_file_result::folder_silent, "the printer's folder does not answer",
         IPP_STATUS_ERROR_DEVICE},
        {airprint::job_file_result::failed, "the printer's folder is full", IPP_STATUS_ERROR_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        answers.clear();
        // Overrides the job-file step for every send until the fixture resets job_host.
        job_host.job_file_answer = airprint::job_file_outcome{c.result, c.message};
        send(row, airprint::print_job, ipp_bytes(IPP_OP_PRINT_JOB, nullptr), pdf_bytes);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].ipp_status, c.status);
        EXPECT_EQ(answers[0].message, c.message);
    }
    EXPECT_TRUE(daemon.tasks.empty());
    // No task started and no job row remains for any of the three.
    EXPECT_EQ(stored_jobs(), 0u);
}

TEST_F(PrintJob, ThePreflightAnswersOnceAndCleansUpWhenTheTaskEnds) {
    recording_daemon daemon(folder / "jobs");
    const smart_ref<tavrel::printer> row = colour_duplex_secure();
    // A file already in the jobs folder under the name the preflight job might take. The preflight
    // must neither use it nor overwrite it.
    std::ofstream(folder / "jobs/access.pdf") << "someone else's";
    struct preflight_case {
        int state;
        int http_status;
        int ipp_status;
    };
    // A completed preflight is answered 200 with IPP OK. An aborted one is answered 401 with no
    // IPP message, a Basic challenge and a close.
    for (const preflight_case& entry :
         {preflight_case{tavrel::completed, 200, IPP_STATUS_OK}, preflight_case{tavrel::aborted, 401, -1}}) {
        SCOPED_TRACE(entry.state);
        answers.clear();
        daemon.tasks.clear();
        send(row, airprint::validate_job_preflight, ipp_bytes(IPP_OP_VALIDATE_JOB, nullptr), "", "ann",
             "secret");
        ASSERT_EQ(daemon.tasks.size(), 1u);
        EXPECT_TRUE(daemon.tasks[0].preflight);
        const smart_ref<tavrel::printer::job> job = daemon.tasks[0].job;
        EXPECT_EQ(job->username(), "ann");
        EXPECT_EQ(job->password(), "secret");
        // The preflight job has its own file, different from access.pdf and empty.
        EXPECT_NE(job->filename(), folder / "jobs/access.pdf");
        EXPECT_TRUE(std::filesystem::is_empty(job->filename()));
        EXPECT_TRUE(tavrel::printer::job::find(job->oid));
        EXPECT_TRUE(answers.empty());

        // The report is sent twice, and only one answer must come of it.
        daemon.report(0, entry.state);
        daemon.report(0, entry.state);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].http_status, entry.http_status);
        EXPECT_EQ(answers[0].ipp_status, entry.ipp_status);
        if (entry.http_status == 401) {
            EXPECT_EQ(answers[0].authenticate, "Basic realm=\"Secure Area\"");
            EXPECT_TRUE(answers[0].close);
        }
        // The row and the file stay while the task runs and go when it has ended.
        EXPECT_TRUE(tavrel::printer::job::find(job->oid));
        // Ending the task removes both the job row and the preflight file.
        daemon.end(0);
        EXPECT_FALSE(tavrel::printer::job::find(job->oid));
        EXPECT_FALSE(std::filesystem::exists(job->filename()));
    }
    // The file that was already there is left as it was.
    EXPECT_EQ(read_text(folder / "jobs/access.pdf"), "someone else's");
    EXPECT_EQ(stored_jobs(), 0u);
}

// The operations over HTTP on a loopback port, driven by ipptool's own tests and by curl; the print
// task reports on its own once started.
class PrintJobOnTheWire : public PrintJob {
protected:
    // Requests arrive over real HTTP on a loopback port and reach wire_request. Tasks report on
    // their own through the run loop.
    void SetUp() override {
        PrintJob::SetUp();
        ASSERT_TRUE(wire_binding_bound);
        // The daemon is built for its job-file hook, and its print hook is replaced just below.
        daemon = std::make_unique<recording_daemon>(folder / "jobs");
        job_host.print = [this](const smart_ref<tavrel::printer>&, const smart_ref<tavrel::printer::job>& job,
                                bool preflight, airprint::host::state_completion completion) {
            // A print job reports processing. A preflight reports completed or aborted, according
            // to wire_task_completes.
            const int state = !preflight            ? tavrel::processing
                              : wire_task_completes ? tavrel::completed
                                                    : tavrel::aborted;
            started.push_back(job);
            // Dispatched instead of called directly, so the report comes after the print hook has
            // returned, as from a separate task.
            rivlet::runloop::instance()->dispatch([job, state, completion] {
                job->set_state(state);
                job->save(false);
                completion(state, 0);
            });
        };
        // Port 0 lets the system choose a free port on loopback.
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        ASSERT_TRUE(acceptor->is_open());
        // The chosen port, read back for the URIs given to ipptool and curl.
        port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        accept_next();
        document = folder / "document.pdf";
        // The PDF that ipptool sends as its document.
        std::ofstream(document) << pdf_bytes;
    }
    void TearDown() override {
        // Closing the acceptor stops accept_next from re-arming; open connections are then given
        // up to 2000 to finish.
        acceptor->close();
        tavrel_test::run_until([] { return rivlet::http::server::connection_count() == 0; }, 2000);
        wire_printer = nullptr;
        wire_task_completes = true;
        // The daemon is destroyed, clearing its hooks, before the base TearDown resets job_host.
        daemon.reset();
        PrintJob::TearDown();
    }
    void accept_next() {
        // Each accepted socket gets its own HTTP connection, and the acceptor is re-armed for the
        // next client. An error or a missing socket ends the chain.
        acceptor->accept(0, [this](rivlet::status status, smart_ref<rivlet::socket> socket,
                                   const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            rivlet::http::server::make_connection()->run(socket);
            accept_next();
        });
    }

    // Runs command while the run loop serves; its exit code, and its output in output.
    int run_command(const std::string& command, std::string& output) {
        // The command runs on a worker thread because popen and reading block, while this thread
        // must keep the run loop serving the command's requests.
        std::atomic<bool> done{false};
        int code = -1;
        std::thread worker([&] {
            // stderr is merged into the same pipe so failures appear in output.
            FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
            char buffer[4096];
            std::size_t got = 0;
            while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, got);
            // code stays -1 if popen failed. Otherwise it is pclose's wait status, which is 0 for
            // a clean exit.
            if (pipe != nullptr)
                code = ::pclose(pipe);
            done = true;
        });
        // Serves for up to 120000 while the command runs; the join below waits for the worker in
        // any case.
        tavrel_test::run_until([&] { return done.load(); }, 120000);
        worker.join();
        return code;
    }

    // The wire printer's URI on the chosen loopback port.
    std::string printer_uri() const { return "ipp://127.0.0.1:" + std::to_string(port) + "/printer/wire"; }

    std::unique_ptr<recording_daemon> daemon;
    // Jobs in the order the wire print hook received them.
    std::vector<smart_ref<tavrel::printer::job>> started;
    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::string document;
};

TEST_F(PrintJobOnTheWire, IpptoolsPrintAndValidateTestsPass) {
    // The printer with Letter loaded and 4x6 not loaded.
    wire_printer = make_ref<airprint::printer>(static_cast<std::uint64_t>(plain_photo_envelope()->oid));
    // Runs ipptool's three test files from its system directory; each must exit with 0.
    for (const char* test : {"print-job.test", "print-job-media-col.test", "validate-job.test"}) {
        SCOPED_TRACE(test);
        std::string output;
        const int code = run_command(
            "ipptool -tv -f " + document + " " + printer_uri() + " /usr/share/cups/ipptool/" + test, output);
        EXPECT_EQ(code, 0) << output;
    }
    // Two jobs; the one without media-col and the one whose 4x6 is not ready print on the default.
    ASSERT_EQ(started.size(), 2u);
    for (const smart_ref<tavrel::printer::job>& job : started) {
        EXPECT_EQ(job->format(), "application/pdf");
        EXPECT_EQ(job->media()->name, "na_letter_8.5x11in");
    }
}

TEST_F(PrintJobOnTheWire, ThePreflightOfASecurePrinterAnswersOkOr401ToCurl) {
    // The secure printer, so that curl's credentials lead to the preflight.
    wire_printer = make_ref<airprint::printer>(static_cast<std::uint64_t>(colour_duplex_secure()->oid));
    const std::string request_file = folder / "validate.ipp";
    // A serialised Validate-Job that curl posts as-is.
    std::ofstream(request_file, std::ios::binary) << ipp_bytes(IPP_OP_VALIDATE_JOB, nullptr);
    for (const bool completes : {true, false}) {
        SCOPED_TRACE(completes ? "task completes" : "task aborts");
        wire_task_completes = completes;
        std::string output;
        // -u sends Basic credentials, so wire_request runs the preflight. -D - writes the response
        // headers into output.
        const int code =
            run_command("curl -s -o /dev/null -D - -u ann:secret -H 'Content-Type: application/ipp' "
                        "--data-binary @" +
                            request_file + " http://127.0.0.1:" + std::to_string(port) + "/printer/wire",
                        output);
        EXPECT_EQ(code, 0) << output;
        if (completes) {
            EXPECT_NE(output.find("HTTP/1.1 200"), std::string::npos) << output;
        } else {
            // An aborted preflight must reach curl as a 401 with the Basic challenge.
            EXPECT_NE(output.find("HTTP/1.1 401"), std::string::npos) << output;
            EXPECT_NE(output.find("WWW-Authenticate: Basic realm=\"Secure Area\""), std::string::npos)
                << output;
        }
    }
    // One preflight task was started per curl run.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]->username(), "ann");
    // Each preflight's row went with its task.
    EXPECT_EQ(stored_jobs(), 0u);
}

} // namespace
