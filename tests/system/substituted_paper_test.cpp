// A phone asks a discovered CUPS printer for a paper the queue lists but has not loaded: the job prints
// on the loaded paper, as the design has it, and the answer says so (successful-ok-ignored-or-
// substituted-attributes, the paper asked among the unsupported attributes), with or without
// ipp-attribute-fidelity. Runs on the road, after its own cases.
#include "support/road.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrel_system::pdf_facts;
using tavrel_system::queue;
using tavrel_system::run_command;
using tavrel_test::ipptool_value;

const std::string ipp_folder = std::string(TAVREL_SOURCE_DIR) + "/tests/system/ipp/";

tavrel_system::road& the_road() {
    return tavrel_system::the_road();
}

std::string ipptool(const queue& printer, const std::string& test, const std::vector<std::string>& values,
                    const std::string& file = {}) {
    std::string command = "ipptool -T 60 -t";
    if (!file.empty())
        command += " -f " + file;
    for (const std::string& value : values)
        command += " -d '" + value + "'";
    return run_command(command + " " + the_road().printer_uri(printer) + " " + ipp_folder + test).output;
}

// The facts of the one document that ippeveprinter kept of the job (named "<id>-<name>" in lower case,
// "." made "_"), once it is there and reads whole; none after the guard.
pdf_facts printed(const queue& printer, const std::string& job_name) {
    std::string key = job_name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return c == '.' ? '_' : static_cast<char>(std::tolower(c)); });
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrel_system::job_guard_ms);
    for (;;) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(printer.spool))
            if (entry.path().filename().string().find(key) != std::string::npos)
                found.push_back(entry.path().string());
        const pdf_facts facts = found.size() == 1 ? tavrel_system::pdf_info(found[0]) : pdf_facts{};
        if (facts.pages > 0 || std::chrono::steady_clock::now() > deadline)
            return facts;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // polling a bounded condition
    }
}

class SubstitutedPaper : public tavrel_system::road_test {};

TEST_F(SubstitutedPaper, APaperListedButNotLoadedPrintsOnTheLoadedOneAndTheAnswerSaysSo) {
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
    const queue& colour = the_road().queues()[0];
    // The queue's default paper is its loaded one; A4 and 4x6 are among the others it lists.
    const std::string papers = ipptool(colour, "papers.test", {});
    ASSERT_EQ(ipptool_value(papers, "media-ready"), "na_letter_8.5x11in") << papers;
    const std::string listed = "," + ipptool_value(papers, "media-supported") + ",";
    ASSERT_NE(listed.find(",iso_a4_210x297mm,"), std::string::npos) << papers;
    ASSERT_NE(listed.find(",na_index-4x6_4x6in,"), std::string::npos) << papers;

    const std::string document = the_road().folder() + "/paper-not-loaded.pdf";
    ASSERT_EQ(run_command("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sPAPERSIZE=a4 -sOutputFile=" +
                          document + " -c \"72 72 200 200 rectfill showpage\"")
                  .code,
              0);
    const struct {
        const char* job_name;
        std::vector<std::string> asked;
    } cases[] = {
        {"paper-a4-by-name", {"by_name=1", "media=iso_a4_210x297mm"}},
        {"paper-a4-by-size", {"width=21000", "height=29700"}},
        {"paper-4x6-by-name", {"by_name=1", "media=na_index-4x6_4x6in"}},
    };
    // The printer keeps the documents of earlier runs on the same road.
    static int run = 0;
    ++run;
    for (const bool fidelity : {false, true}) {
        for (const auto& entry : cases) {
            const std::string job_name =
                std::string(entry.job_name) + (fidelity ? "-fidelity-" : "-") + std::to_string(run);
            SCOPED_TRACE(job_name);
            std::vector<std::string> values = entry.asked;
            values.push_back("job_name=" + job_name);
            values.push_back(std::string("fidelity=") + (fidelity ? "true" : "false"));
            const std::string output = ipptool(colour, "paper-not-loaded.test", values, document);
            EXPECT_EQ(tavrel_test::count_of(output, "[PASS]"), 3u) << output << the_road().service_log();
            EXPECT_EQ(output.find("[FAIL]"), std::string::npos) << output;
            EXPECT_EQ(ipptool_value(output, "job-state"), "completed") << output;
            EXPECT_EQ(printed(colour, job_name).size, "612x792") << the_road().all_logs();
        }
    }
}

} // namespace
