// The print and cancel tasks against a cupsd of the test's own with an ippeveprinter queue (which
// needs a private bus and avahi-daemon) and a recording JSON-RPC server that takes the reports; a
// renderer of the test draws known pages, and the program's own image task prints framed photos that
// are read back from what the printer kept. The open routes run a recording program from a test HOME.
#include "app.h"
#include "print_file_win32.h"

#include "support/child_wait.h"
#include "support/cups_daemon.h"
#include "support/desktop_peers.h"
#include "support/print_peers.h"
#include "support/private_syslog.h"
#include "support/render_samples.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using rivlet::smart_ref;
using rivlet::json::value;

namespace {

// Two known pages per copy: a filled square on the first, two on the second.
class known_pages : public tavrel::print_file_win32 {
protected:
    bool setup() override { return true; }
    bool render() override {
        for (int copy = 0; copy < repeat_count; ++copy)
            for (int page = 1; page <= 2; ++page) {
                if (winapi::start_page(device_context) <= 0)
                    return false;
                cairo_t* cairo = winapi::drawing_context(device_context);
                for (int square = 0; square < page; ++square)
                    cairo_rectangle(cairo, 200.0 * square, 0, 100, 100);
                cairo_fill(cairo);
                if (winapi::end_page(device_context) <= 0)
                    return false;
            }
        return true;
    }
};

std::string read_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

std::string field(const std::string& text, const std::string& name, const std::string& separator) {
    const std::size_t at = text.find(name + separator);
    if (at == std::string::npos)
        return std::string();
    const std::size_t start = text.find_first_not_of(' ', at + name.size() + separator.size());
    const std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The states of the print_file_update reports the server recorded, as "state/native id".
std::vector<std::string> reports(const tavrel_test::recording_server& server) {
    std::vector<std::string> states;
    for (const std::string& line : server.messages()) {
        const auto parsed = value::parse(line);
        if (!parsed || (**parsed)["method"]->as_string() != "print_file_update")
            continue;
        const smart_ref<value> params = (**parsed)["params"];
        states.push_back(std::to_string(params->element(2)->as_integer()) + "/" +
                         std::to_string(params->element(3)->as_integer()));
    }
    return states;
}

class PrintFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the print peers run in namespaces of their own, which needs root";
        bus = std::make_unique<tavrel_test::private_bus_and_avahi>(folder.path());
        ASSERT_TRUE(bus->ready());
        const int port = tavrel_test::free_loopback_port();
        printer = std::make_unique<tavrel_test::ipp_everywhere_printer>(folder.path(), port);
        ASSERT_TRUE(tavrel_test::wait_until([&] { return tavrel_test::accepts_connections(port); }));
        cups = std::make_unique<tavrel_test::cups_daemon>();
        ASSERT_TRUE(cups->wait_ready());
        scope = std::make_unique<tavrel_test::cups_server_scope>(cups->server());
        ASSERT_EQ(tavrel_test::run_program(
                      {"lpadmin", "-h", cups->server(), "-p", "q", "-v", printer->uri(), "-E"}),
                  0);
        std::filesystem::create_directories(folder / "rpc");
        server = std::make_unique<tavrel_test::recording_server>(folder / "rpc", "{}");
        ASSERT_TRUE(server->ready());
        job_file = folder / "job file.pdf";
        std::ofstream(job_file) << "%PDF-1.4\n%%EOF\n";
    }

    // Runs the print task with the test's renderer in a child process; its pid. Its log goes to log_file
    // when one is given, and it hears a report interval when one is given.
    pid_t start_print_task(std::vector<std::string> arguments, const std::string& log_file = {},
                           const std::string& report_interval_ms = {}) {
        arguments.insert(arguments.begin(), "Tavrel");
        const pid_t child = ::fork();
        if (child != 0)
            return child;
        if (!log_file.empty()) {
            const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log < 0 || ::dup2(log, STDERR_FILENO) < 0)
                ::_exit(98);
        }
        if (!report_interval_ms.empty())
            ::setenv("TAVREL_REPORT_INTERVAL_MS", report_interval_ms.c_str(), 1);
        ::setenv("TAVREL_LOG_LEVEL", "10", 1);
        rivlet::log::set_level(10);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const smart_ref<tavrel::app> application =
            rivlet::make_ref<tavrel::app>(static_cast<int>(arguments.size()), argv.data());
        application->m_task = rivlet::make_ref<known_pages>();
        application->connect();
        application->task()->run();
        ::_exit(99);
    }
    // The task's exit code; -1 when it did not exit by itself within the guard (it is killed then).
    static int wait_for_exit(pid_t child) {
        return tavrel_test::wait_child(child, tavrel_test::desktop_guard_ms, "the print task").code();
    }
    bool wait_for_reports(std::size_t count) {
        return tavrel_test::wait_until([&] { return reports(*server).size() >= count; }, 60000);
    }
    std::string job_attributes(int job) {
        return read_command("ipptool -tv ipp://" + cups->server() + "/jobs/" + std::to_string(job) +
                            " get-job-attributes.test 2>&1");
    }
    std::string lp(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"lp", "-h", cups->server()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return std::to_string(tavrel_test::run_program(all));
    }
    // The job waiting in the queue (cupsd numbers jobs from 1).
    bool wait_for_queued_job() {
        return tavrel_test::wait_until([&] {
            return read_command("lpstat -h " + cups->server() + " -o q").find("q-1 ") != std::string::npos;
        });
    }

    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::private_bus_and_avahi> bus;
    std::unique_ptr<tavrel_test::ipp_everywhere_printer> printer;
    std::unique_ptr<tavrel_test::cups_daemon> cups;
    std::unique_ptr<tavrel_test::cups_server_scope> scope;
    std::unique_ptr<tavrel_test::recording_server> server;
    std::string job_file;
};

TEST_F(PrintFile, TheJobCarriesItsOptionsAndItsTagAndEndsCompleted) {
    const pid_t task = start_print_task({"--print-file",
                                         "--format",
                                         "application/pdf",
                                         "--dest",
                                         "q",
                                         "--name",
                                         "quarterly report",
                                         "--src",
                                         "ipp://10.1.2.3",
                                         "--filename",
                                         job_file,
                                         "--id",
                                         "7",
                                         "--copies",
                                         "3",
                                         "--duplex",
                                         "1",
                                         "--orientation",
                                         "4",
                                         "--media-tag",
                                         "9",
                                         "--bpp",
                                         "8",
                                         "--set-device-info"});
    EXPECT_EQ(wait_for_exit(task), 0);
    const std::vector<std::string> got = reports(*server);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "6/1");
    const std::string attributes = job_attributes(1);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"copies (integer)", "3"},
        {"sides (keyword)", "two-sided-long-edge"},
        {"orientation-requested (enum)", "landscape"},
        {"media (keyword)", "iso_a4_210x297mm"},
        {"print-color-mode (keyword)", "monochrome"},
        {"job-description (textWithoutLanguage)", "quillmark://root@ipp://10.1.2.3"},
    };
    for (const auto& [name, wanted] : expected)
        EXPECT_EQ(field(attributes, name, " ="), wanted) << name << "\n" << attributes;
    std::string pdf;
    for (const auto& entry : std::filesystem::directory_iterator(printer->spool()))
        if (entry.path().extension() == ".pdf")
            pdf = entry.path();
    const std::string info = read_command("pdfinfo '" + pdf + "' 2>&1");
    EXPECT_EQ(field(info, "Page size", ":"), "841.89 x 595.276 pts (A4)") << info;
    EXPECT_EQ(field(info, "Pages", ":"), "2") << "three copies are the printer's work";
    EXPECT_FALSE(std::filesystem::exists(job_file)) << "the job file goes without --keep-file";
}

TEST_F(PrintFile, PollingFollowsTheQueueAndTheCancelTaskDeletesAHeldJob) {
    const std::string server_name = cups->server();
    ASSERT_EQ(tavrel_test::run_program({"cupsdisable", "-h", server_name, "q"}), 0);
    const std::vector<std::string> arguments = {"--print-file", "--format", "application/pdf", "--dest", "q",
                                                "--filename",   job_file,   "--keep-file",     "--id",   "8"};
    {
        // Before anything reaches the spooler the service hears that the job is under way (it may say
        // the job is over). A stopped queue keeps the job pending: once queued it is reported processing
        // with its spooler job, then held, nothing while it waits again, and it completes once the queue
        // runs.
        const pid_t task = start_print_task(arguments);
        ASSERT_TRUE(wait_for_queued_job());
        ASSERT_TRUE(wait_for_reports(2));
        EXPECT_EQ(reports(*server), (std::vector<std::string>{"2/0", "2/1"}));
        EXPECT_EQ(lp({"-i", "1", "-H", "hold"}), "0");
        ASSERT_TRUE(wait_for_reports(3));
        EXPECT_EQ(reports(*server), (std::vector<std::string>{"2/0", "2/1", "1/1"}));
        EXPECT_EQ(lp({"-i", "1", "-H", "resume"}), "0");
        ASSERT_EQ(tavrel_test::run_program({"cupsenable", "-h", server_name, "q"}), 0);
        EXPECT_EQ(wait_for_exit(task), 0);
        const std::vector<std::string> got = reports(*server);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.back(), "6/1");
        EXPECT_TRUE(std::filesystem::exists(job_file)) << "--keep-file keeps it";
    }
    ASSERT_EQ(tavrel_test::run_program({"cupsdisable", "-h", server_name, "q"}), 0);
    {
        const std::size_t before = reports(*server).size();
        const pid_t task = start_print_task(arguments);
        ASSERT_TRUE(tavrel_test::wait_until([&] {
            return read_command("lpstat -h " + server_name + " -o q").find("q-2 ") != std::string::npos;
        }));
        ASSERT_TRUE(wait_for_reports(before + 2));
        EXPECT_EQ(reports(*server).back(), "2/2");
        EXPECT_EQ(lp({"-i", "2", "-H", "hold"}), "0");
        ASSERT_TRUE(wait_for_reports(before + 3));
        EXPECT_EQ(reports(*server).back(), "1/2");
        tavrel_test::tavrel_run cancel(folder.path(), {"--cancel-job", "--dest", "q", "--native-id", "2"},
                                       "10");
        EXPECT_EQ(cancel.finish(), 0);
        EXPECT_NE(cancel.log().find("native id = 2"), std::string::npos) << cancel.log();
        EXPECT_EQ(wait_for_exit(task), 0);
        EXPECT_EQ(reports(*server).back(), "4/2");
        EXPECT_EQ(field(job_attributes(2), "job-state (enum)", " ="), "canceled");
    }
}

// The service goes while the task follows its job waiting in the queue, between two reports or with a
// report outstanding: nobody would hear of the job's end, and the service marks it aborted when it
// comes back, so the job must not print later.
TEST_F(PrintFile, ATaskThatLosesTheServiceDeletesTheJobItFollows) {
    ASSERT_EQ(tavrel_test::run_program({"cupsdisable", "-h", cups->server(), "q"}), 0);
    const std::vector<std::string> arguments = {"--print-file", "--format", "application/pdf", "--dest", "q",
                                                "--filename",   job_file,   "--keep-file",     "--id",   "9"};
    {
        const pid_t task = start_print_task(arguments);
        ASSERT_TRUE(wait_for_reports(2));
        EXPECT_EQ(reports(*server).back(), "2/1");
        server->stop();
        EXPECT_EQ(wait_for_exit(task), 0);
        EXPECT_EQ(field(job_attributes(1), "job-state (enum)", " ="), "canceled");
    }
    {
        std::filesystem::create_directories(folder / "rpc-closing");
        server = std::make_unique<tavrel_test::recording_server>(
            folder / "rpc-closing", R"({"print_file_update": [{}, {"close": true}]})");
        ASSERT_TRUE(server->ready());
        const pid_t task = start_print_task(arguments);
        EXPECT_EQ(wait_for_exit(task), 0);
        EXPECT_EQ(reports(*server), (std::vector<std::string>{"2/0", "2/2"}));
        EXPECT_EQ(field(job_attributes(2), "job-state (enum)", " ="), "canceled");
    }
}

// The service answers the task's first report that the job is over (a client canceled it first): the
// task ends there, and nothing reaches the spooler or a program.
TEST_F(PrintFile, ATaskTheServiceSaysIsOverHandsNothingOver) {
    std::filesystem::create_directories(folder / "rpc-over");
    server.reset();
    server = std::make_unique<tavrel_test::recording_server>(
        folder / "rpc-over",
        R"({"print_file_update": [{"reply": {"error": {"code": -32000, "message": "Expired"}}}]})");
    ASSERT_TRUE(server->ready());
    const std::string recorder = folder / "opened.sh";
    const std::string record = folder / "opened";
    std::ofstream(recorder) << "#!/bin/sh\ntouch '" << record << "'\n";
    ::chmod(recorder.c_str(), 0755);
    const std::vector<std::vector<std::string>> routes = {
        {"--dest", "q"},
        {"--dest", recorder},
    };
    int id = 400;
    for (const std::vector<std::string>& route : routes) {
        std::vector<std::string> arguments = {
            "--print-file", "--format", "application/pdf",   "--filename", job_file,
            "--keep-file",  "--id",     std::to_string(++id)};
        arguments.insert(arguments.end(), route.begin(), route.end());
        const std::size_t before = reports(*server).size();
        EXPECT_EQ(wait_for_exit(start_print_task(arguments)), 0) << route[1];
        const std::vector<std::string> got = reports(*server);
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
                  std::vector<std::string>{"2/0"})
            << route[1];
    }
    EXPECT_EQ(read_command("lpstat -h " + cups->server() + " -W all -o q"), "");
    EXPECT_FALSE(std::filesystem::exists(record));
}

// The scheduler goes away while the task follows a job, longer than the thirty looks after which the
// task used to give the job up (which then printed once the scheduler was back): the job keeps its state
// until the scheduler answers, and is followed on to its end. A look that finds nobody (a listener of
// the test's own on the scheduler's port, which closes at once) is not the job's end either. The task
// tells its state again now and then while the spooler answers, and not while it does not.
TEST_F(PrintFile, AJobIsFollowedOnToItsEndHoweverLongTheSchedulerIsAway) {
    ASSERT_EQ(tavrel_test::run_program({"cupsdisable", "-h", cups->server(), "q"}), 0);
    const std::string log = folder / "task.log";
    const pid_t task = start_print_task({"--print-file", "--format", "application/pdf", "--dest", "q",
                                         "--filename", job_file, "--keep-file", "--id", "10"},
                                        log, "300");
    ASSERT_TRUE(wait_for_reports(4));
    // Another report may come before these are read.
    const std::vector<std::string> first = reports(*server);
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 4),
              (std::vector<std::string>{"2/0", "2/1", "2/1", "2/1"}));
    const std::string address = cups->server();
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    cups->stop();
    {
        const int listener = tavrel_test::listen_on_loopback(port);
        ASSERT_GE(listener, 0);
        // The task's next look; the bound is a failure guard only.
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 60000), 1);
        const int polled = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(polled, 0);
        ::close(polled);
        ::close(listener);
    }
    const std::string failed = "GetJob(1) failed";
    ASSERT_TRUE(tavrel_test::wait_until(
        [&] { return tavrel_test::count_of(tavrel_test::read_file(log), failed) >= 1; }));
    const std::size_t told = reports(*server).size();
    ASSERT_TRUE(tavrel_test::wait_until(
        [&] { return tavrel_test::count_of(tavrel_test::read_file(log), failed) >= 31; }, 120000))
        << tavrel_test::read_file(log);
    EXPECT_EQ(reports(*server).size(), told) << "nothing told while the spooler does not answer";
    cups->start();
    ASSERT_TRUE(cups->wait_ready());
    ASSERT_EQ(tavrel_test::run_program({"cupsenable", "-h", cups->server(), "q"}), 0);
    EXPECT_EQ(wait_for_exit(task), 0);
    const std::vector<std::string> got = reports(*server);
    EXPECT_EQ(got.back(), "6/1");
    EXPECT_EQ(std::count(got.begin(), got.end(), "5/1"), 0);
}

// A square photo with a black frame a tenth of its side wide round a white field.
bool write_framed_square(const std::string& path, const char* type) {
    constexpr int side = 400, frame = side / 10;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
    gdk_pixbuf_fill(pixbuf, 0x000000ff);
    GdkPixbuf* field = gdk_pixbuf_new_subpixbuf(pixbuf, frame, frame, side - 2 * frame, side - 2 * frame);
    gdk_pixbuf_fill(field, 0xffffffff);
    g_object_unref(field);
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

// A square photo fitted to the page prints whole: the page follows the image's shape (landscape for a
// square), and the frame shows on all four sides, centred between the page's edges.
TEST_F(PrintFile, ASquarePhotoFittedToThePageKeepsItsWholeFrame) {
    const struct {
        const char* type;
        const char* format;
    } photos[] = {{"png", "image/png"}, {"jpeg", "image/jpeg"}};
    int id = 300;
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.format);
        const std::string file = folder / (std::string("square.") + photo.type);
        ASSERT_TRUE(write_framed_square(file, photo.type));
        for (const auto& entry : std::filesystem::directory_iterator(printer->spool()))
            std::filesystem::remove_all(entry.path());
        tavrel_test::tavrel_run run(folder.path(),
                                    {"--print-file", "--format", photo.format, "--dest", "q", "--filename",
                                     file, "--orientation", "3", "--fit-to-page", "--id",
                                     std::to_string(++id)},
                                    "10");
        EXPECT_EQ(run.finish(), 0);
        ASSERT_FALSE(reports(*server).empty());
        EXPECT_EQ(reports(*server).back().substr(0, 2), "6/") << run.log();
        std::string kept;
        for (const auto& entry : std::filesystem::directory_iterator(printer->spool()))
            if (entry.path().extension() == ".pdf")
                kept = entry.path();
        ASSERT_FALSE(kept.empty()) << run.log();

        const tavrel_test::grey_image page = tavrel_test::render_page(kept, 1, 36, folder / "page");
        ASSERT_GT(page.width, 0) << kept;
        EXPECT_GT(page.width, page.height) << "a square photo prints landscape";
        const std::vector<int> box = page.dark_box();
        const int left = box[0], top = box[1], right = box[2], bottom = box[3];
        ASSERT_LT(left, right) << "nothing printed";
        // Square and centred.
        EXPECT_NEAR(right - left, bottom - top, 2);
        EXPECT_NEAR(left, page.width - right, 2);
        EXPECT_NEAR(top, page.height - bottom, 2);
        // The frame on each side, a few pixels in from the edge (a photo run over the page's edges shows
        // its white field there), and the white field inside it.
        const int middle_x = (left + right) / 2, middle_y = (top + bottom) / 2, in = 3;
        EXPECT_LT(page.at(middle_x, top + in), 64) << "top";
        EXPECT_LT(page.at(middle_x, bottom - 1 - in), 64) << "bottom";
        EXPECT_LT(page.at(left + in, middle_y), 64) << "left";
        EXPECT_LT(page.at(right - 1 - in, middle_y), 64) << "right";
        EXPECT_GT(page.at(middle_x, middle_y), 200) << "field";
    }
}

// Whether a run's LD_DEBUG=files lines say that an object whose name holds name was loaded into it.
bool loaded(const std::string& log, const std::string& name) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("file=") != std::string::npos && line.find(name) != std::string::npos)
            return true;
    return false;
}

// A task loads the spooler and what draws pages only on the routes that use them: a folder or program
// task, ping and pong load neither, a preflight to a queue asks the spooler alone, and a print to a
// queue loads both and prints.
TEST_F(PrintFile, EachTaskLoadsOnlyWhatItsRouteUses) {
    const std::string document = folder / "page.pdf";
    ASSERT_TRUE(tavrel_test::write_pdf(document, {tavrel_test::sample_page{}}));
    const std::vector<std::string> print = {"--print-file", "--format",   "application/pdf",
                                            "--keep-file",  "--filename", document};
    const struct {
        const char* task;
        std::vector<std::string> arguments;
        const char* report; // how the last report begins; none for a task that reports nothing
        bool spooler;
        bool drawing;
    } cases[] = {
        {"folder", {"--id", "601"}, "6/0", false, false},
        {"program", {"--id", "602", "--dest", "/bin/true"}, "6/0", false, false},
        {"preflight", {"--id", "603", "--dest", "q", "--preflight"}, "6/0", true, false},
        {"queue", {"--id", "604", "--dest", "q"}, "6/", true, true},
        {"pong", {"--pong"}, nullptr, false, false},
        {"ping", {"--ping", "--username", "nobody", "--password", "secret"}, nullptr, false, false},
    };
    const char* const spooler_objects[] = {"TavrelSpooler.so", "libcups.so"};
    const char* const drawing_objects[] = {"TavrelDrawing.so", "libpoppler", "libcairo.so", "libgdk_pixbuf"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        std::vector<std::string> arguments = c.report != nullptr ? print : std::vector<std::string>{};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::size_t before = reports(*server).size();
        tavrel_test::tavrel_run run(folder.path(), arguments, "10", {"LD_DEBUG=files"});
        EXPECT_EQ(run.finish(), 0);
        const std::string log = run.log();
        ASSERT_TRUE(loaded(log, "libsqlite3")) << "no loader output:\n" << log;
        if (c.report != nullptr) {
            const std::vector<std::string> got = reports(*server);
            ASSERT_GT(got.size(), before) << log;
            EXPECT_EQ(got.back().rfind(c.report, 0), 0u) << got.back() << "\n" << log;
        }
        for (const char* object : spooler_objects)
            EXPECT_EQ(loaded(log, object), c.spooler) << object;
        for (const char* object : drawing_objects)
            EXPECT_EQ(loaded(log, object), c.drawing) << object;
    }
}

// The program alone in a folder, without the modules the build puts beside it: the tasks that need none
// still run, and one that needs a module fails alone, in the log with the module's path and why.
TEST_F(PrintFile, AModuleThatCannotBeLoadedFailsOnlyTheTaskThatNeedsIt) {
    const std::string alone = folder / "alone";
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(TAVREL_DESKTOP_PROGRAM, alone + "/Tavrel");
    const std::string document = folder / "page.pdf";
    ASSERT_TRUE(tavrel_test::write_pdf(document, {tavrel_test::sample_page{}}));
    const std::string missing = alone + "/TavrelSpooler.so";
    const struct {
        const char* task;
        std::vector<std::string> arguments;
        const char* report;
        bool fails;
    } cases[] = {
        {"folder",
         {"--print-file", "--format", "application/pdf", "--keep-file", "--filename", document, "--id",
          "701"},
         "6/0",
         false},
        {"queue",
         {"--print-file", "--format", "application/pdf", "--keep-file", "--filename", document, "--id", "702",
          "--dest", "q"},
         "5/0",
         true},
        {"image to a queue",
         {"--print-file", "--format", "image/png", "--keep-file", "--filename", document, "--id", "703",
          "--dest", "q"},
         "5/0",
         true},
        {"cancel", {"--cancel-job", "--dest", "q", "--native-id", "12"}, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        const std::size_t before = reports(*server).size();
        tavrel_test::program_run run(alone + "/Tavrel", c.arguments,
                                     {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=10"});
        EXPECT_EQ(run.finish(), 0);
        const std::string log = run.log();
        if (c.report != nullptr) {
            const std::vector<std::string> got = reports(*server);
            ASSERT_EQ(got.size(), before + 1) << log;
            EXPECT_EQ(got.back(), c.report) << log;
        }
        const std::string line =
            "unable to load module '" + missing + "': " + missing + ": cannot open shared object file";
        EXPECT_EQ(log.find(line) != std::string::npos, c.fails) << log;
    }
}

struct route_case {
    std::vector<std::string> arguments;
    std::string report;
    bool file_stays;
};

TEST_F(PrintFile, RoutesReportWhatBecameOfTheFile) {
    const std::string missing = folder / "missing/job.pdf";
    const std::vector<route_case> cases = {
        {{"--filename", "@file", "--keep-file"}, "6/0", true},
        // The service put a folder printer's file in place: the task reports without looking at it.
        {{"--filename", missing, "--keep-file"}, "6/0", false},
        {{"--filename", "@file"}, "6/0", false},
        {{"--dest", "q", "--preflight", "--keep-file", "--filename", "@file"}, "6/0", true},
        {{"--dest", "no-such-queue", "--keep-file", "--filename", "@file"}, "5/0", true},
        {{"--dest", " ", "--preflight", "--keep-file", "--filename", "@file"}, "6/0", true},
        {{"--dest", " ", "--keep-file", "--filename", missing}, "5/0", false},
    };
    int id = 100;
    for (const route_case& row : cases) {
        std::ofstream(job_file) << "%PDF-1.4\n%%EOF\n";
        std::vector<std::string> arguments = {"--print-file", "--format", "application/pdf", "--id",
                                              std::to_string(++id)};
        std::string shown;
        for (std::string argument : row.arguments) {
            shown += "[" + argument + "]";
            arguments.push_back(argument == "@file" ? job_file : argument);
        }
        const std::size_t before = reports(*server).size();
        tavrel_test::tavrel_run run(folder.path(), arguments, "10");
        EXPECT_EQ(run.finish(), 0) << shown;
        const std::vector<std::string> got = reports(*server);
        ASSERT_EQ(got.size(), before + 1) << shown << "\n" << run.log();
        EXPECT_EQ(got.back(), row.report) << shown << "\n" << run.log();
        if (std::find(row.arguments.begin(), row.arguments.end(), "@file") != row.arguments.end()) {
            EXPECT_EQ(std::filesystem::exists(job_file), row.file_stays) << shown;
        }
    }
    // A program is an absolute path: a queue named like a file of the current folder still prints
    // (here it fails at setup, the file being no printable PDF, where the program would have run).
    const std::string named_like_queue = folder / "q";
    std::ofstream(named_like_queue) << "#!/bin/sh\nexit 0\n";
    ::chmod(named_like_queue.c_str(), 0755);
    {
        tavrel_test::tavrel_run run(folder.path(),
                                    {"--print-file", "--format", "application/pdf", "--dest", "q",
                                     "--keep-file", "--filename", job_file, "--id", "150"},
                                    "3", {}, folder.path());
        EXPECT_EQ(run.finish(), 0);
        EXPECT_EQ(reports(*server).back(), "5/0") << run.log();
        EXPECT_NE(run.log().find("setup() failed"), std::string::npos) << run.log();
    }
    // A format no task prints: the waiting service hears of the failure.
    tavrel_test::tavrel_run run(folder.path(), {"--print-file", "--format", "text/plain", "--id", "200"},
                                "3");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(reports(*server).back(), "5/0") << run.log();
}

TEST_F(PrintFile, ProgramsGetTheFileAsOneArgumentAndNoToken) {
    const std::string home = folder / "home";
    std::filesystem::create_directories(home + "/.config");
    std::filesystem::create_directories(home + "/.local/share/applications");
    const std::string recorder = folder / "recorder.sh";
    const std::string record = folder / "recorded";
    std::ofstream(recorder) << "#!/bin/sh\n{ echo \"$#\"; for a; do echo \"$a\"; done; echo "
                               "\"token=${TAVREL_TOKEN:-none}\"; } > '"
                            << record << ".tmp'\nmv '" << record << ".tmp' '" << record << "'\n";
    ::chmod(recorder.c_str(), 0755);
    std::ofstream(home + "/.config/mimeapps.list")
        << "[Default Applications]\napplication/pdf=recorder.desktop\n";
    std::ofstream(home + "/.local/share/applications/recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nMimeType=application/pdf;\nExec=" << recorder
        << " --from-entry %f\n";
    const std::vector<std::string> settings = {"HOME=" + home,
                                               "TAVREL_TOKEN=0123456789abcdef0123456789abcdef",
                                               "XDG_CONFIG_HOME=", "XDG_DATA_HOME="};
    const std::vector<std::pair<std::string, std::string>> routes = {
        {" ", "2\n--from-entry\n" + job_file + "\ntoken=none\n"},
        {recorder, "1\n" + job_file + "\ntoken=none\n"},
    };
    int id = 300;
    // A type without a program: nothing opens it.
    const std::string text_file = folder / "notes.unknowntype";
    std::ofstream(text_file) << "\x01\x02 no type anyone opens\n";
    {
        tavrel_test::tavrel_run run(folder.path(),
                                    {"--print-file", "--format", "application/pdf", "--keep-file", "--dest",
                                     " ", "--filename", text_file, "--id", std::to_string(++id)},
                                    "10", settings);
        EXPECT_EQ(run.finish(), 0);
        EXPECT_EQ(reports(*server).back(), "5/0") << run.log();
        EXPECT_NE(run.log().find("ShellExecute() failed"), std::string::npos) << run.log();
    }
    for (const auto& [destination, expected] : routes) {
        std::filesystem::remove(record);
        tavrel_test::tavrel_run run(folder.path(),
                                    {"--print-file", "--format", "application/pdf", "--keep-file", "--dest",
                                     destination, "--filename", job_file, "--id", std::to_string(++id)},
                                    "10", settings);
        EXPECT_EQ(run.finish(), 0);
        EXPECT_EQ(reports(*server).back(), "6/0") << run.log();
        ASSERT_TRUE(tavrel_test::wait_until([&] { return std::filesystem::exists(record); })) << run.log();
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), expected) << "[" << destination << "]";
    }
}

} // namespace

namespace {

// A task the service starts as a job user: the spool folder (0711) lets that user reach the job file it
// was handed but not list the folder, and the user may not write the log's registry key.
class PrintFileAsJobUser : public ::testing::Test {
protected:
    static constexpr unsigned job_uid = 65534; // nobody
    void SetUp() override {
        if (::geteuid() != 0 || !tavrel_test::private_syslog::own_mount_namespace())
            GTEST_SKIP() << "another user's task and a private /dev/log need root and the test's namespaces";
        syslog = std::make_unique<tavrel_test::private_syslog>();
        ASSERT_TRUE(syslog->ready());
        ::chmod(folder.path().c_str(), 0711);
        std::filesystem::create_directories(spool);
        ::chmod(spool.c_str(), 0711);
        std::filesystem::create_directories(folder / "rpc");
        server = std::make_unique<tavrel_test::recording_server>(folder / "rpc", "{}");
        ASSERT_TRUE(server->ready());
    }

    tavrel_test::temp_folder folder;
    const std::string spool = folder / "Spooler";
    std::unique_ptr<tavrel_test::private_syslog> syslog;
    std::unique_ptr<tavrel_test::recording_server> server;
};

TEST_F(PrintFileAsJobUser, TheTaskNeedsItsFileNotTheFoldersListingAndLogsToSyslog) {
    const struct {
        const char* name;
        bool made;   // the preflight has no document: only the folder must be reachable
        bool handed; // the file belongs to the job user, as the service hands it over
        std::vector<std::string> arguments;
        std::vector<std::string> reports;
    } cases[] = {
        {"kept.pdf", true, true, {"--keep-file"}, {"6/0"}},
        // The service hears before the program is given the file.
        {"opened.pdf", true, true, {"--keep-file", "--dest", "/bin/true"}, {"2/0", "6/0"}},
        {"preflight.pdf", false, false, {"--keep-file", "--preflight", "--dest", " "}, {"6/0"}},
        {"not-handed.pdf", true, false, {"--keep-file", "--dest", "/bin/true"}, {"5/0"}},
        // A folder printer's file was put in place by the service: the task never looks at it, so that
        // it tells the folder's owner nothing of what the task's account may open.
        {"not-looked-at.pdf", false, false, {"--keep-file"}, {"6/0"}},
    };
    int id = 500;
    for (const auto& c : cases) {
        const std::string file = spool + "/" + c.name;
        if (c.made) {
            std::ofstream(file) << "%PDF-1.4\n%%EOF\n";
            ::chmod(file.c_str(), 0600);
            if (c.handed) {
                ASSERT_EQ(::chown(file.c_str(), job_uid, job_uid), 0);
            }
        }
        std::vector<std::string> arguments = {"--reuid=" + std::to_string(job_uid),
                                              "--regid=" + std::to_string(job_uid),
                                              "--clear-groups",
                                              TAVREL_DESKTOP_PROGRAM,
                                              "--print-file",
                                              "--format",
                                              "application/pdf",
                                              "--filename",
                                              file,
                                              "--id",
                                              std::to_string(++id)};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::size_t before = reports(*server).size();
        tavrel_test::program_run run("/usr/bin/setpriv", arguments,
                                     {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=10", "HOME=/"});
        EXPECT_EQ(run.finish(), 0) << c.name << "\n" << run.log();
        const std::vector<std::string> got = reports(*server);
        ASSERT_EQ(got.size(), before + c.reports.size()) << c.name << "\n" << run.log();
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
                  c.reports)
            << c.name << "\n"
            << run.log();
        // Its output goes nowhere when the service starts it: the log must reach syslog.
        EXPECT_TRUE(syslog->wait_for("id = " + std::to_string(id))) << c.name << "\n" << syslog->text();
        EXPECT_NE(syslog->text().find("Tavrel["), std::string::npos) << syslog->text();
        EXPECT_EQ(std::filesystem::exists(file), c.made) << c.name;
    }
}

TEST(PrintFileStates, SpoolerStatusBitsGiveJobStates) {
    struct row {
        std::uint32_t status;
        std::int32_t previous;
        std::int32_t expected;
    };
    const std::vector<row> rows = {
        {0, tavrel::processing, tavrel::processing}, // waiting in the queue says nothing new
        {0, tavrel::pending_held, tavrel::pending_held},
        {winapi::JOB_STATUS_PAUSED, tavrel::processing, tavrel::pending_held},
        {winapi::JOB_STATUS_DELETED, tavrel::processing, tavrel::canceled},
        {winapi::JOB_STATUS_PRINTED, tavrel::processing, tavrel::completed},
        {winapi::JOB_STATUS_PRINTED | winapi::JOB_STATUS_DELETED, tavrel::processing, tavrel::completed},
        {winapi::JOB_STATUS_ERROR, tavrel::processing, tavrel::aborted},
        {winapi::JOB_STATUS_PRINTING, tavrel::pending_held, tavrel::processing},
        {winapi::JOB_STATUS_RESTART, tavrel::pending_held, tavrel::processing},
        {winapi::JOB_STATUS_OFFLINE, tavrel::processing, tavrel::pending_held},
        {winapi::JOB_STATUS_PAPEROUT, tavrel::processing, tavrel::pending_held},
        {winapi::JOB_STATUS_BLOCKED_DEVQ, tavrel::processing, tavrel::processing_stopped},
        {0x4 /* deleting */, tavrel::processing, tavrel::processing},
    };
    for (const row& each : rows)
        EXPECT_EQ(tavrel::print_file_win32::state_for_status(each.status, each.previous), each.expected)
            << std::hex << each.status << " from " << each.previous;
}

// A job is looked at often for as long as a typical job takes and then less often, never less often
// than the steady second; a spooler that stops answering gets the steady second at once.
TEST(PrintFileStates, SpoolerJobsAreLookedAtOftenThenEverySecond) {
    const struct {
        std::uint64_t followed_ms;
        bool failed;
        std::uint64_t expected;
    } rows[] = {
        {0, false, 10},     {1200, false, 10},  {1599, false, 10},    {1600, false, 50},
        {4000, false, 125}, {8000, false, 250}, {32000, false, 1000}, {600000, false, 1000},
        {0, true, 1000},    {1200, true, 1000},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tavrel::print_file_win32::next_poll_ms(row.followed_ms, row.failed), row.expected)
            << row.followed_ms << (row.failed ? " failed" : "");
}

} // namespace
