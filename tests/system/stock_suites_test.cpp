// Clients no one here wrote, on the road: ipptool's stock test files against a folder printer and a
// discovered CUPS printer (and, for comparison, against the ippeveprinter behind that queue), CUPS as a
// driverless client of both, and a phone's A4 job through a queue whose default paper is A4. Queues
// that lead back to the service are left unshared. Runs after the road's own cases.
#include "support/road.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace {

using tavrel_system::command_result;
using tavrel_system::pdf_facts;
using tavrel_system::pdf_info;
using tavrel_system::queue;
using tavrel_system::road;
using tavrel_system::run_command;
using tavrel_test::ipptool_value;

const std::string installed_stock = "/usr/share/cups/ipptool/";
const std::string own_tests = std::string(TAVREL_SOURCE_DIR) + "/tests/system/ipp/";

road& the_road() {
    return tavrel_system::the_road();
}

// The stock files run against every printer. Each IPP version's file includes the one before, and the
// IPP Everywhere file IPP/2.0's.
const char* const stock_files[] = {
    "ipp-1.1.test",  "ipp-2.0.test",        "ipp-2.1.test",
    "ipp-2.2.test",  "ipp-everywhere.test", "get-printer-attributes.test",
    "get-jobs.test", "print-job.test",      "validate-job.test",
};

// The checks that may fail on the service, and the only expectations of each that may: they ask for
// operations it does not offer (operations-supported: Print-Job, Validate-Job, Cancel-Job,
// Get-Job-Attributes, Get-Jobs, Get-Printer-Attributes) and for the attributes of those operations and
// of features it does not have; a check not listed must pass.
struct unoffered_check {
    const char* name;
    std::vector<const char*> expectations; // attribute names of the EXPECTED lines allowed to fail
};
const unoffered_check unoffered_checks[] = {
    // Create-Job, Send-Document, Hold-, Release- and Restart-Job, Set-Job- and Set-Printer-Attributes,
    // Pause-, Resume- and Purge-Printer, subscriptions and notifications.
    {"PWG 5100.12 section 6.3 - Required Printer Description Attributes",
     {"operations-supported", "job-settable-attributes-supported", "notify-events-default",
      "notify-events-supported", "notify-lease-duration-default", "notify-lease-duration-supported",
      "notify-max-events-supported", "notify-pull-method-supported", "ippget-event-life",
      "multiple-operation-time-out", "printer-settable-attributes-supported"}},
    // The operations of IPP/2.2, overrides, multiple documents, proof prints and alerts; page ranges
    // where a printer's jobs keep the whole document (a folder printer).
    {"PWG 5100.12 section 6.4 - Required Printer Description Attributes",
     {"operations-supported", "overrides-supported", "page-ranges-supported", "job-ids-supported",
      "multiple-document-jobs-supported", "printer-alert", "printer-alert-description",
      "printer-message-from-operator", "which-jobs-supported"}},
    // Create-Job, Send-Document, Cancel-My-Jobs, Close-Job, Identify-Printer, PWG raster, supplies,
    // icons and the other features of an IPP Everywhere printer.
    {"PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",
     {"operations-supported",
      "document-format-supported",
      "identify-actions-default",
      "identify-actions-supported",
      "ipp-features-supported",
      "job-ids-supported",
      "preferred-attributes-supported",
      "media-source-supported",
      "multiple-operation-time-out",
      "multiple-operation-time-out-action",
      "overrides-supported",
      "page-ranges-supported",
      "print-content-optimize-default",
      "print-content-optimize-supported",
      "print-rendering-intent-default",
      "print-rendering-intent-supported",
      "printer-geo-location",
      "printer-get-attributes-supported",
      "printer-icons",
      "printer-organization",
      "printer-organizational-unit",
      "printer-supply",
      "printer-supply-description",
      "printer-supply-info-uri",
      "pwg-raster-document-resolution-supported",
      "pwg-raster-document-sheet-back",
      "pwg-raster-document-type-supported"}},
};

// The check that may fail on a printer whose queue lists A4 but has another paper loaded (the
// discovered one): its A4 job prints on the loaded paper and the answer says so with
// successful-ok-ignored-or-substituted-attributes, where the stock file expects successful-ok alone.
const unoffered_check paper_not_loaded = {"Print-Job with A4 PDF", {"STATUS"}};

// The documents the stock files name, which Debian does not ship beside them: made with Ghostscript.
const struct {
    const char* name;
    const char* gs_arguments;
} stock_documents[] = {
    {"document-a4.pdf", "-sDEVICE=pdfwrite -sPAPERSIZE=a4"},
    {"document-letter.pdf", "-sDEVICE=pdfwrite -sPAPERSIZE=letter"},
    {"document-a4.ps", "-sDEVICE=ps2write -sPAPERSIZE=a4"},
    {"document-letter.ps", "-sDEVICE=ps2write -sPAPERSIZE=letter"},
    {"color.jpg", "-sDEVICE=jpeg -r72 -g400x300"},
    {"gray.jpg", "-sDEVICE=jpeggray -r72 -g400x300"},
};

// What ipptool -t said of each check of one file: its names by result, and the attribute names of the
// expectations each failed check missed.
struct stock_result {
    std::vector<std::string> passed;
    std::vector<std::string> failed;
    std::vector<std::string> skipped;
    std::map<std::string, std::set<std::string>> missed;
    std::string output;
};

// Waits until condition holds, asking again every 200 ms, for at most bound_ms of clock time: these
// conditions run programs, so a count of polls would stretch the bound many times over.
template <class Condition>
bool wait_for(Condition condition, int bound_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // polling a bounded condition
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    const std::size_t end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

stock_result run_stock(const std::string& folder, const std::string& uri, const std::string& file,
                       const std::string& document) {
    stock_result result;
    result.output =
        run_command("timeout 600 ipptool -T 60 -t -f '" + document + "' '" + uri + "' " + folder + "/" + file)
            .output;
    std::size_t at = 0;
    std::set<std::string>* missed = nullptr; // of the failed check being read
    while (at < result.output.size()) {
        const std::size_t end = std::min(result.output.find('\n', at), result.output.size());
        const std::string line = result.output.substr(at, end - at);
        at = end + 1;
        const std::string expected = "EXPECTED: ";
        const std::size_t expectation = line.find(expected);
        if (missed != nullptr && expectation != std::string::npos) {
            const std::string rest = line.substr(expectation + expected.size());
            missed->insert(rest.substr(0, rest.find(' ')));
            continue;
        }
        for (const auto& [mark, list] :
             {std::make_pair("[PASS]", &result.passed), std::make_pair("[FAIL]", &result.failed),
              std::make_pair("[SKIP]", &result.skipped)}) {
            const std::size_t found = line.rfind(mark);
            if (found == std::string::npos)
                continue;
            list->push_back(trimmed(line.substr(0, found)));
            missed = list == &result.failed ? &result.missed[list->back()] : nullptr;
        }
    }
    return result;
}

// The expectations of a failed check that it may not miss: all of them, unless the check asks for
// operations the service does not offer, whose own expectations it may, or asks for A4 on a printer
// that has not loaded it.
std::set<std::string> not_allowed_to_miss(const std::string& check, const std::set<std::string>& missed,
                                          bool a4_not_loaded) {
    std::set<std::string> left = missed.empty() ? std::set<std::string>{"(the check)"} : missed;
    for (const unoffered_check& allowed : unoffered_checks)
        if (check == allowed.name)
            for (const char* expectation : allowed.expectations)
                left.erase(expectation);
    if (a4_not_loaded && check == paper_not_loaded.name)
        for (const char* expectation : paper_not_loaded.expectations)
            left.erase(expectation);
    return left;
}

// The files of a folder whose names hold key (ippeveprinter writes "<id>-<name>" in lower case with "."
// made "_").
std::vector<std::string> files_named(const std::string& folder, const std::string& key) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c == '.' ? '_' : static_cast<char>(std::tolower(c)); });
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find(key) != std::string::npos || name.find(lower) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

// The facts of a document as it arrived: a PDF as pdfinfo reads it, a JPEG or PNG image one page.
pdf_facts document_facts(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    const std::string magic(head, static_cast<std::size_t>(in.gcount()));
    if (magic.rfind("%PDF", 0) == 0)
        return pdf_info(path);
    pdf_facts image;
    if (magic.rfind("\xFF\xD8\xFF", 0) == 0 || magic.rfind("\x89PNG", 0) == 0)
        image.pages = 1;
    return image;
}

// Waits until one file named after key lies in the folder and reads whole; its facts.
pdf_facts wait_for_document(const std::string& folder, const std::string& key) {
    pdf_facts facts;
    wait_for(
        [&] {
            const std::vector<std::string> files = files_named(folder, key);
            facts = files.size() == 1 ? document_facts(files[0]) : pdf_facts{};
            return facts.pages > 0;
        },
        tavrel_system::job_guard_ms);
    return facts;
}

// The Bonjour instance of the service (port 9631) whose name begins with name: its fields, or none.
std::vector<std::string> shared_instance(const std::string& name) {
    for (const std::vector<std::string>& fields : the_road().browse("_ipp._tcp"))
        if (fields.size() >= 10 && fields[8] == "9631" && fields[3].find(name) == 0)
            return fields;
    return {};
}

// A TXT entry's value in avahi-browse's quoted list.
std::string txt_value(const std::string& txt, const std::string& key) {
    const std::size_t at = txt.find("\"" + key + "=");
    if (at == std::string::npos)
        return {};
    const std::size_t begin = at + key.size() + 2;
    return txt.substr(begin, txt.find('"', begin) - begin);
}

std::string lpadmin(const std::vector<std::string>& arguments) {
    std::string command = "lpadmin -h " + the_road().cups_server();
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    const command_result ran = run_command(command);
    if (ran.code != 0)
        return ran.output + " (exit " + std::to_string(ran.code) + ")";
    // A queue made from its printer's description is there once the scheduler has made that description.
    const auto model = std::find(arguments.begin(), arguments.end(), "-m");
    const auto name = std::find(arguments.begin(), arguments.end(), "-p");
    if (model != arguments.end() && model + 1 != arguments.end() && model[1] == "everywhere" &&
        name != arguments.end() && name + 1 != arguments.end() &&
        !tavrel_test::queues_described(the_road().cups_server(), {name[1]}))
        return "the scheduler never described " + name[1] + " from its printer";
    return std::string();
}

// What the stock suites run against, made once: a folder printer, the discovered Colour queue and the
// ippeveprinter behind it; and the documents.
struct targets {
    std::string folder_uri;
    std::string folder;
    std::string discovered_uri;
    std::string ippeveprinter_uri;
    std::string pdf;
    std::string jpeg;
    std::string stock; // the stock files beside the documents they name
    std::string why;
};

const targets& the_targets() {
    static const targets made = [] {
        targets result;
        const std::string base = the_road().folder() + "/stock";
        std::filesystem::create_directories(base);
        result.pdf = base + "/two-pages.pdf";
        result.jpeg = base + "/photo.jpg";
        if (run_command(
                "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile=" +
                result.pdf +
                " -c \"/Helvetica findfont 24 scalefont setfont 72 700 moveto (one) show showpage 72 700 "
                "moveto (two) show showpage\"")
                    .code != 0 ||
            run_command("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=jpeg -r72 -g400x300 -sOutputFile=" +
                        result.jpeg + " -c \"0 0 1 setrgbcolor 20 20 200 100 rectfill showpage\"")
                    .code != 0) {
            result.why = "no documents";
            return result;
        }
        result.stock = base + "/ipptool";
        std::filesystem::create_directories(result.stock);
        for (const auto& entry : std::filesystem::directory_iterator(installed_stock))
            std::filesystem::copy(entry.path(), result.stock,
                                  std::filesystem::copy_options::overwrite_existing);
        for (const auto& document : stock_documents) {
            if (run_command("gs -q -dNOPAUSE -dBATCH -dSAFER " + std::string(document.gs_arguments) +
                            " -sOutputFile=" + result.stock + "/" + document.name +
                            " -c \"0.5 setgray 72 72 200 200 rectfill showpage\"")
                    .code != 0) {
                result.why = std::string("no ") + document.name;
                return result;
            }
        }
        result.folder = base + "/folder";
        const command_result added = tavrel_system::add_folder_printer(result.folder, "Stock folder");
        const std::size_t at = added.output.find("ipp://");
        if (added.code != 0 || at == std::string::npos) {
            result.why = "no folder printer: " + added.output;
            return result;
        }
        result.folder_uri = trimmed(added.output.substr(at, added.output.find('\n', at) - at));
        const queue& colour = the_road().queues()[0];
        result.discovered_uri = the_road().printer_uri(colour);
        result.ippeveprinter_uri = "ipp://localhost:" + std::to_string(colour.port) + "/ipp/print";
        return result;
    }();
    return made;
}

class StockClients : public tavrel_system::road_test {
protected:
    void SetUp() override {
        road_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(the_targets().why.empty()) << the_targets().why << the_road().all_logs();
    }
};

TEST_F(StockClients, IpptoolsStockFilesPassExceptChecksOfOperationsNotOffered) {
    const struct {
        const char* what;
        std::string uri;
        bool ours;
        bool a4_not_loaded;
    } printers[] = {
        {"folder printer", the_targets().folder_uri, true, false},
        {"discovered printer", the_targets().discovered_uri, true, true},
        {"ippeveprinter", the_targets().ippeveprinter_uri, false, false},
    };
    for (const auto& printer : printers) {
        int passed = 0;
        int failed = 0;
        int skipped = 0;
        std::set<std::string> allowed_failures;
        for (const char* file : stock_files) {
            SCOPED_TRACE(std::string(printer.what) + " " + file);
            const stock_result result = run_stock(the_targets().stock, printer.uri, file, the_targets().pdf);
            EXPECT_FALSE(result.passed.empty() && result.failed.empty()) << result.output;
            EXPECT_EQ(result.output.find("cannot be read"), std::string::npos) << result.output;
            passed += static_cast<int>(result.passed.size());
            failed += static_cast<int>(result.failed.size());
            skipped += static_cast<int>(result.skipped.size());
            for (const std::string& check : result.failed) {
                const std::set<std::string>& expectations = result.missed.at(check);
                std::string missed;
                for (const std::string& expectation : expectations)
                    missed += (missed.empty() ? "" : ", ") + expectation;
                allowed_failures.insert(std::string(file) + ": " + check + " (missed: " + missed + ")");
                if (!printer.ours)
                    continue;
                const std::set<std::string> left =
                    not_allowed_to_miss(check, expectations, printer.a4_not_loaded);
                if (!left.empty())
                    ADD_FAILURE() << "failed: " << check << " on " << *left.begin() << "\n"
                                  << result.output << the_road().service_log();
            }
        }
        // The counts go into the closing note beside ippeveprinter's.
        std::cout << "[ stock    ] " << printer.what << ": " << passed << " passed, " << failed << " failed, "
                  << skipped << " skipped\n";
        for (const std::string& check : allowed_failures)
            std::cout << "[ stock    ]   failed: " << check << "\n";
    }
}

TEST_F(StockClients, CupsMakesADriverlessQueueOfEachAndItsJobsArriveWhole) {
    const queue& colour = the_road().queues()[0];
    const struct {
        const char* queue_name;
        std::string uri;
        std::string arrives_in;
    } printers[] = {
        {"via_folder", the_targets().folder_uri, the_targets().folder},
        {"via_discovered", the_targets().discovered_uri, colour.spool},
    };
    const struct {
        const char* name;
        std::string path;
        int pages;
    } documents[] = {
        {"two-pages", the_targets().pdf, 2},
        {"photo", the_targets().jpeg, 1},
    };
    for (const auto& printer : printers) {
        SCOPED_TRACE(printer.queue_name);
        ASSERT_EQ(lpadmin({"-p", printer.queue_name, "-E", "-v", printer.uri, "-m", "everywhere"}), "");
        // A PPD was made: its page sizes are the queue's options.
        const command_result options =
            run_command("lpoptions -h " + the_road().cups_server() + " -p " + printer.queue_name + " -l");
        EXPECT_NE(options.output.find("PageSize"), std::string::npos) << options.output;
        for (const auto& document : documents) {
            SCOPED_TRACE(document.name);
            const std::string title = std::string("lp-") + printer.queue_name + "-" + document.name;
            const command_result sent =
                run_command("lp -h " + the_road().cups_server() + " -d " + printer.queue_name + " -t " +
                            title + " " + document.path);
            ASSERT_EQ(sent.code, 0) << sent.output;
            const pdf_facts arrived = wait_for_document(printer.arrives_in, title);
            EXPECT_EQ(arrived.pages, document.pages)
                << run_command("ls -la " + printer.arrives_in).output << the_road().all_logs();
        }
    }
}

// The same printer over TLS: ipptool's stock files by its ipps URI, and a driverless queue of CUPS by that
// URI, which trusts the certificate it met first (as phones do) and so still prints after the service
// has started again only when the service kept its certificate.
TEST_F(StockClients, OverTlsTheStockFilesPassAndACupsQueueStillPrintsAfterARestart) {
    const std::string uri = "ipps" + the_targets().folder_uri.substr(3);
    ASSERT_EQ(the_targets().folder_uri.rfind("ipp://", 0), 0u) << the_targets().folder_uri;
    for (const char* file : {"get-printer-attributes.test", "print-job.test", "validate-job.test"}) {
        SCOPED_TRACE(std::string("over TLS ") + file);
        const stock_result result = run_stock(the_targets().stock, uri, file, the_targets().pdf);
        EXPECT_FALSE(result.passed.empty()) << result.output;
        EXPECT_TRUE(result.failed.empty()) << result.output << the_road().service_log();
    }

    ASSERT_EQ(lpadmin({"-p", "via_folder_tls", "-E", "-v", uri, "-m", "everywhere"}), "");
    for (const char* when : {"first", "after-restart"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "after-restart") {
            the_road().kill_service(SIGTERM);
            ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
            ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
        }
        const std::string title = std::string("lp-tls-") + when;
        const command_result sent = run_command("lp -h " + the_road().cups_server() +
                                                " -d via_folder_tls -t " + title + " " + the_targets().pdf);
        ASSERT_EQ(sent.code, 0) << sent.output;
        const pdf_facts arrived = wait_for_document(the_targets().folder, title);
        // The queue's filters, as its made-up PPD names them, tell whether CUPS could send the PDF at all.
        EXPECT_EQ(arrived.pages, 2)
            << run_command("ls -la " + the_targets().folder).output
            << run_command("lpstat -h " + the_road().cups_server() + " -l -p via_folder_tls").output
            << run_command("curl -s http://" + the_road().cups_server() +
                           "/printers/via_folder_tls.ppd | grep -E 'cupsFilter|DefaultPageSize'")
                   .output
            << the_road().all_logs();
    }
    lpadmin({"-x", "via_folder_tls"});
}

// A queue whose default paper is A4 is shared with A4 first and ready, under its description; a phone's
// A4 job prints on A4. The driverless queues of the previous case lead back to the service: by the time
// the A4 queue is shared, discovery has passed them over.
TEST_F(StockClients, AnA4QueueIsSharedUnderItsDescriptionAndAPhonesA4JobPrintsOnA4) {
    const queue& mono = the_road().queues()[1];
    ASSERT_EQ(lpadmin({"-p", "Office_A4", "-D", "Office A4", "-E", "-v",
                       "ipp://localhost:" + std::to_string(mono.port) + "/ipp/print", "-m", "everywhere",
                       "-o", "media-default=iso_a4_210x297mm"}),
              "");
    std::vector<std::string> instance;
    ASSERT_TRUE(wait_for(
        [&] {
            instance = shared_instance("Office A4");
            return !instance.empty();
        },
        tavrel_system::job_guard_ms))
        << the_road().all_logs();
    EXPECT_TRUE(shared_instance("Office_A4").empty());
    for (const char* looped : {"via_folder", "via_discovered"})
        EXPECT_TRUE(shared_instance(looped).empty()) << looped;

    const std::string uri = "ipp://localhost:9631/" + txt_value(instance[9], "rp");
    const std::string described =
        run_command("ipptool -T 60 -t " + uri + " " + own_tests + "media.test").output;
    EXPECT_EQ(ipptool_value(described, "media-default"), "iso_a4_210x297mm") << described;
    EXPECT_NE(ipptool_value(described, "media-ready").find("iso_a4_210x297mm"), std::string::npos)
        << described;
    EXPECT_EQ(ipptool_value(described, "printer-info"), "Office A4") << described;
    EXPECT_EQ(ipptool_value(described, "printer-name"), "Office_A4") << described;

    const std::string job_name = "phone-a4";
    const std::string printed =
        run_command("ipptool -T 60 -t -f " + the_targets().pdf + " -d job_name=" + job_name +
                    " -d filetype=application/pdf " + uri + " " + own_tests + "phone-a4.test")
            .output;
    EXPECT_EQ(ipptool_value(printed, "job-state"), "completed") << printed << the_road().service_log();
    const pdf_facts arrived = wait_for_document(mono.spool, job_name);
    EXPECT_EQ(arrived.size, "595x842") << the_road().all_logs();

    for (const char* added : {"Office_A4", "via_folder", "via_discovered"})
        lpadmin({"-x", added});
}

} // namespace
