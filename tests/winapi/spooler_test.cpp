// The spooler and the printer device context against a cupsd of the test's own with an ippeveprinter
// queue, both in network and mount namespaces of a child process (ippeveprinter needs a bus and
// avahi-daemon of its own there): job options, the PDF the printer receives, job states and SetJob.
#include "winapi/printer_dc.h"
#include "winapi/spooler.h"

#include "support/cups_daemon.h"
#include "support/print_peers.h"
#include "support/temp_folder.h"

#include <cairo.h>
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Names in others that have no fixed id are numbered from 257 in list order. iso_a4 already has 9,
// so na_index gets 257 and om_small-photo gets 258. 259 is past the list, id 2 has no name here,
// and a name that is neither fixed nor in others gives 0.
TEST(WinapiSpooler, PaperIdsAndPwgNamesMapBothWays) {
    const std::vector<std::pair<std::int16_t, std::string>> fixed = {
        {1, "na_letter_8.5x11in"}, {5, "na_legal_8.5x14in"}, {8, "iso_a3_297x420mm"},
        {9, "iso_a4_210x297mm"},   {11, "iso_a5_148x210mm"}, {20, "na_number-10_4.125x9.5in"},
        {27, "iso_dl_110x220mm"},  {70, "iso_a6_105x148mm"}};
    const std::vector<std::string> others = {"iso_a4_210x297mm", "na_index-4x6_4x6in",
                                             "om_small-photo_100x150mm"};
    for (const auto& [id, name] : fixed) {
        EXPECT_EQ(winapi::paper_id_for_media(name, others), id) << name;
        EXPECT_EQ(winapi::media_for_paper_id(id, others), name) << id;
    }
    EXPECT_EQ(winapi::paper_id_for_media("na_index-4x6_4x6in", others), 257);
    EXPECT_EQ(winapi::media_for_paper_id(258, others), "om_small-photo_100x150mm");
    EXPECT_EQ(winapi::paper_id_for_media("jis_b5_182x257mm", others), 0);
    EXPECT_EQ(winapi::media_for_paper_id(259, others), "");
    EXPECT_EQ(winapi::media_for_paper_id(2, others), "");
}

TEST(WinapiSpooler, IppJobStatesMapToStatusBits) {
    // A pending job has no bit, so status 0 means waiting.
    const std::map<int, std::uint32_t> table = {
        {IPP_JSTATE_PENDING, 0},
        {IPP_JSTATE_HELD, winapi::JOB_STATUS_PAUSED},
        {IPP_JSTATE_PROCESSING, winapi::JOB_STATUS_PRINTING},
        {IPP_JSTATE_STOPPED, winapi::JOB_STATUS_BLOCKED_DEVQ},
        {IPP_JSTATE_CANCELED, winapi::JOB_STATUS_DELETED},
        {IPP_JSTATE_ABORTED, winapi::JOB_STATUS_ERROR},
        {IPP_JSTATE_COMPLETED, winapi::JOB_STATUS_PRINTED},
    };
    for (const auto& [state, status] : table)
        EXPECT_EQ(winapi::job_status_for_ipp_state(state), status) << state;
}

// ---- in the child process

std::string read_command(const std::string& command) {
    // An empty string when the command cannot be started.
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

// The value of one "Name: value" line of pdfinfo.
std::string pdfinfo_field(const std::string& info, const std::string& name) {
    // Takes the first line that contains name followed by a colon, skips the spaces after it and
    // stops at the newline. For example, "Pages:          2" gives "2".
    const std::size_t at = info.find(name + ":");
    if (at == std::string::npos)
        return std::string();
    const std::size_t start = info.find_first_not_of(' ', at + name.size() + 1);
    const std::size_t end = info.find('\n', start);
    return info.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// 0xFFFFFFFF marks a failed lookup, keeping it apart from 0, which means pending.
std::uint32_t status_of(winapi::printer* handle, int job) {
    winapi::job_info info;
    return winapi::get_job(handle, static_cast<std::uint32_t>(job), info) == winapi::ERROR_SUCCESS
               ? info.status
               : 0xFFFFFFFF;
}

// The job's attributes as cupsd keeps them, name=value (first value) per line.
std::map<std::string, std::string> job_attributes(int job) {
    // Sends Get-Job-Attributes for the job's URI on localhost at libcups's current port. A failed
    // request leaves the map empty, and nameless separator entries are skipped.
    std::map<std::string, std::string> found;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                     job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
        if (ippGetName(a) == nullptr)
            continue;
        char text[1024];
        ippAttributeString(a, text, sizeof text);
        found[ippGetName(a)] = text;
    }
    ippDelete(response);
    return found;
}

// Like discovery_setup with one printer: members are destroyed in reverse order, and queue "q" is
// made without -m.
struct print_setup {
    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::private_bus_and_avahi> bus;
    std::unique_ptr<tavrel_test::ipp_everywhere_printer> printer;
    std::unique_ptr<tavrel_test::cups_daemon> cups;
    std::unique_ptr<tavrel_test::cups_server_scope> scope;

    bool start() {
        bus = std::make_unique<tavrel_test::private_bus_and_avahi>(folder.path());
        if (!bus->ready())
            return false;
        const int port = tavrel_test::free_loopback_port();
        printer = std::make_unique<tavrel_test::ipp_everywhere_printer>(folder.path(), port);
        if (!tavrel_test::wait_until([&] { return tavrel_test::accepts_connections(port); }))
            return false;
        cups = std::make_unique<tavrel_test::cups_daemon>();
        if (!cups->wait_ready())
            return false;
        scope = std::make_unique<tavrel_test::cups_server_scope>(cups->server());
        return tavrel_test::run_program(
                   {"lpadmin", "-h", cups->server(), "-p", "q", "-v", printer->uri(), "-E"}) == 0;
    }
};

// Returns 3 when the namespaces cannot be entered, 1 when setup fails, no device context is
// created or any expectation failed, and 0 otherwise.
int print_a_document() {
    if (!tavrel_test::enter_own_namespaces())
        return 3;
    print_setup setup;
    if (!setup.start()) {
        ADD_FAILURE() << "the print peers did not start";
        return 1;
    }
    winapi::printer* missing = nullptr;
    EXPECT_EQ(winapi::open_printer("nope", missing), winapi::ERROR_INVALID_PRINTER_NAME);

    winapi::error_code error = 0;
    winapi::device_context* dc = winapi::create_dc("q", error);
    EXPECT_NE(dc, nullptr) << error;
    if (dc == nullptr)
        return 1;
    winapi::printer* handle = nullptr;
    EXPECT_EQ(winapi::open_printer("q", handle), winapi::ERROR_SUCCESS);
    // With no buffers and no mode, document_properties returns the size of a devmode.
    EXPECT_EQ(winapi::document_properties(handle, nullptr, nullptr, 0),
              static_cast<int>(sizeof(winapi::devmode)));
    winapi::devmode mode;
    // DM_OUT_BUFFER fills mode with the queue's defaults, including a paper size.
    EXPECT_EQ(winapi::document_properties(handle, &mode, nullptr, winapi::DM_OUT_BUFFER), winapi::IDOK);
    EXPECT_EQ(mode.dmFields & winapi::DM_PAPERSIZE, winapi::DM_PAPERSIZE);
    mode.dmOrientation = winapi::DMORIENT_LANDSCAPE;
    // The dmFields bits mark which fields reset_dc must apply. DMDUP_VERTICAL reaches the job as
    // two-sided-long-edge, as the attribute check below expects.
    mode.dmFields |= winapi::DM_DUPLEX | winapi::DM_COPIES | winapi::DM_COLOR | winapi::DM_PAPERSIZE;
    mode.dmDuplex = winapi::DMDUP_VERTICAL;
    mode.dmCopies = 3;
    mode.dmColor = winapi::DMCOLOR_MONOCHROME;
    mode.dmPaperSize = winapi::DMPAPER_A4;
    EXPECT_TRUE(winapi::reset_dc(dc, mode));
    EXPECT_EQ(winapi::get_device_caps(dc, winapi::LOGPIXELSX) > 0, true);
    const int dpi = winapi::get_device_caps(dc, winapi::LOGPIXELSX);
    // Landscape A4: wider than high, 297 mm across.
    EXPECT_NEAR(winapi::get_device_caps(dc, winapi::PHYSICALWIDTH), 297 * dpi / 25.4, 2);
    EXPECT_NEAR(winapi::get_device_caps(dc, winapi::PHYSICALHEIGHT), 210 * dpi / 25.4, 2);
    // The printable width never exceeds the sheet.
    EXPECT_LE(winapi::get_device_caps(dc, winapi::HORZRES),
              winapi::get_device_caps(dc, winapi::PHYSICALWIDTH));

    // start_doc returns the job id.
    const int job = winapi::start_doc(dc, "quarterly report");
    EXPECT_GT(job, 0);
    winapi::job_info tag;
    tag.parameters = "quillmark://someone@ipp://10.0.0.7";
    // A level-2 set_job stores parameters, which cupsd keeps as job-description.
    EXPECT_EQ(winapi::set_job(handle, static_cast<std::uint32_t>(job), 2, &tag, 0), winapi::ERROR_SUCCESS);
    // Two pages: a filled rectangle, then a 2x2 bitmap of 24 bits stretched over an inch.
    const unsigned char bitmap[2 * 8] = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
    winapi::bitmap_info_header header;
    header.biWidth = 2;
    header.biHeight = 2;
    for (int page = 0; page < 2; ++page) {
        EXPECT_GT(winapi::start_page(dc), 0);
        cairo_t* cairo = winapi::drawing_context(dc);
        EXPECT_NE(cairo, nullptr);
        if (page == 0) {
            cairo_rectangle(cairo, 0, 0, dpi, dpi);
            cairo_fill(cairo);
        } else {
            // stretch_dibits returns the number of source scan lines drawn, here 2.
            EXPECT_EQ(winapi::stretch_dibits(dc, 0, 0, dpi, dpi, 0, 0, 2, 2, bitmap, header,
                                             winapi::DIB_RGB_COLORS, winapi::SRCCOPY),
                      2);
        }
        EXPECT_GT(winapi::end_page(dc), 0);
    }
    EXPECT_GT(winapi::end_doc(dc), 0);
    // The job finishes asynchronously, so its status is polled until it reads PRINTED.
    EXPECT_TRUE(tavrel_test::wait_until([&] { return status_of(handle, job) == winapi::JOB_STATUS_PRINTED; }))
        << status_of(handle, job);

    const std::map<std::string, std::string> attributes = job_attributes(job);
    const std::map<std::string, std::string> expected = {
        {"copies", "3"},
        {"sides", "two-sided-long-edge"},
        {"orientation-requested", "landscape"},
        {"media", "iso_a4_210x297mm"},
        {"print-color-mode", "monochrome"},
        {"document-name-supplied", "quarterly report"},
        {"job-description", "quillmark://someone@ipp://10.0.0.7"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(attributes.count(name) ? attributes.at(name) : "(none)", value) << name;
    winapi::job_info read;
    EXPECT_EQ(winapi::get_job(handle, static_cast<std::uint32_t>(job), read), winapi::ERROR_SUCCESS);
    EXPECT_EQ(read.parameters, tag.parameters);
    EXPECT_EQ(read.document, "quarterly report");
    // A look at level 1 reads the state and the name alone.
    winapi::job_info looked;
    // Level 1 fills the state and the document name, and leaves parameters empty.
    EXPECT_EQ(winapi::get_job(handle, static_cast<std::uint32_t>(job), looked, 1), winapi::ERROR_SUCCESS);
    EXPECT_EQ(looked.status, winapi::JOB_STATUS_PRINTED);
    EXPECT_EQ(looked.document, "quarterly report");
    EXPECT_EQ(looked.parameters, "");

    // The printer kept the document: two landscape A4 pages.
    std::string pdf;
    // ippeveprinter keeps each document it receives in its spool folder.
    for (const auto& entry : std::filesystem::directory_iterator(setup.printer->spool()))
        if (entry.path().extension() == ".pdf")
            pdf = entry.path();
    EXPECT_FALSE(pdf.empty());
    const std::string info = read_command("pdfinfo '" + pdf + "' 2>&1");
    EXPECT_EQ(pdfinfo_field(info, "Pages"), "2") << info;
    // Landscape A4 in points: 297 mm is 841.89 pt across and 210 mm is 595.276 pt high.
    EXPECT_EQ(pdfinfo_field(info, "Page size"), "841.89 x 595.276 pts (A4)") << info;

    // Unknown jobs, and a document abandoned before its end takes its job along.
    winapi::job_info none;
    EXPECT_EQ(winapi::get_job(handle, 9999, none), winapi::ERROR_INVALID_PARAMETER);
    const int abandoned = winapi::start_doc(dc, "abandoned");
    EXPECT_GT(abandoned, 0);
    // Deleting the device context in the middle of a document cancels that document's job.
    winapi::delete_dc(dc);
    EXPECT_EQ(status_of(handle, abandoned), winapi::JOB_STATUS_DELETED);
    winapi::close_printer(handle);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Returns 3 when the namespaces cannot be entered, 1 when setup fails or an expectation failed,
// and 0 otherwise.
int follow_job_states() {
    if (!tavrel_test::enter_own_namespaces())
        return 3;
    print_setup setup;
    if (!setup.start()) {
        ADD_FAILURE() << "the print peers did not start";
        return 1;
    }
    const std::string server = setup.cups->server();
    // With the queue disabled, the job stays pending, so its state can be changed before it
    // prints.
    EXPECT_EQ(tavrel_test::run_program({"cupsdisable", "-h", server, "q"}), 0);
    winapi::error_code error = 0;
    winapi::device_context* dc = winapi::create_dc("q", error);
    winapi::printer* handle = nullptr;
    EXPECT_EQ(winapi::open_printer("q", handle), winapi::ERROR_SUCCESS);
    if (dc == nullptr || handle == nullptr)
        return 1;
    const int job = winapi::start_doc(dc, "waiting");
    EXPECT_GT(winapi::start_page(dc), 0);
    EXPECT_GT(winapi::end_page(dc), 0);
    EXPECT_GT(winapi::end_doc(dc), 0);
    // Waiting in a stopped queue: pending, no bit.
    EXPECT_EQ(status_of(handle, job), 0u);
    // lp -H hold moves the pending job to held, which reads as PAUSED.
    EXPECT_EQ(tavrel_test::run_program({"lp", "-h", server, "-i", std::to_string(job), "-H", "hold"}), 0);
    EXPECT_EQ(status_of(handle, job), winapi::JOB_STATUS_PAUSED);
    EXPECT_EQ(
        winapi::set_job(handle, static_cast<std::uint32_t>(job), 0, nullptr, winapi::JOB_CONTROL_DELETE),
        winapi::ERROR_SUCCESS);
    EXPECT_EQ(status_of(handle, job), winapi::JOB_STATUS_DELETED);
    EXPECT_EQ(winapi::set_job(handle, 9999, 0, nullptr, winapi::JOB_CONTROL_DELETE),
              winapi::ERROR_INVALID_PARAMETER);
    winapi::delete_dc(dc);
    winapi::close_printer(handle);

    // A printer connection names its server: everything goes there, whatever the default server is.
    const std::string connection = "q@" + server;
    ::setenv("CUPS_SERVER", "127.0.0.1:1", 1);
    // cupsSetServer(nullptr) makes libcups read the default from CUPS_SERVER again, so the default
    // now reaches no server and only the @server suffix can reach cupsd.
    cupsSetServer(nullptr);
    winapi::printer* remote = nullptr;
    // A connection whose server does not answer is an invalid name, like an unknown queue on a
    // live server.
    EXPECT_EQ(winapi::open_printer("q@127.0.0.1:1", remote), winapi::ERROR_INVALID_PRINTER_NAME);
    EXPECT_EQ(winapi::open_printer("nope@" + server, remote), winapi::ERROR_INVALID_PRINTER_NAME);
    EXPECT_EQ(winapi::open_printer(connection, remote), winapi::ERROR_SUCCESS);
    winapi::device_context* remote_dc = winapi::create_dc(connection, error);
    if (remote == nullptr || remote_dc == nullptr) {
        ADD_FAILURE() << "no printer connection: " << error;
        return 1;
    }
    // printer_name returns the connection name as it was given.
    EXPECT_EQ(winapi::printer_name(remote), connection);
    const int remote_job = winapi::start_doc(remote_dc, "by connection");
    EXPECT_GT(remote_job, 0);
    EXPECT_GT(winapi::start_page(remote_dc), 0);
    EXPECT_GT(winapi::end_page(remote_dc), 0);
    EXPECT_GT(winapi::end_doc(remote_dc), 0);
    // The queue is still disabled, so the job waits pending.
    EXPECT_EQ(status_of(remote, remote_job), 0u);
    EXPECT_EQ(winapi::set_job(remote, static_cast<std::uint32_t>(remote_job), 0, nullptr,
                              winapi::JOB_CONTROL_DELETE),
              winapi::ERROR_SUCCESS);
    EXPECT_EQ(status_of(remote, remote_job), winapi::JOB_STATUS_DELETED);
    winapi::delete_dc(remote_dc);
    winapi::close_printer(remote);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Runs body in a child process, whose failures print like the test's own; the child's exit code.
int in_child(int (*body)()) {
    // Flushing before fork keeps buffered output from being written twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // -1 when the child did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WinapiSpoolerPeers : public ::testing::Test {
protected:
    // Skips the test unless it runs as root, which namespaces of its own need, and cupsd is
    // installed.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "namespaces of its own need root";
        if (!tavrel_test::have_cupsd())
            GTEST_SKIP() << "cupsd is not installed";
    }
};

TEST_F(WinapiSpoolerPeers, ADocumentReachesThePrinterWithItsOptions) {
    // Exit code 0 means the child set up its peers and no expectation failed.
    EXPECT_EQ(in_child(print_a_document), 0);
}

TEST_F(WinapiSpoolerPeers, JobStatesFollowTheQueue) {
    EXPECT_EQ(in_child(follow_job_states), 0);
}

} // namespace
