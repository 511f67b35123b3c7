// The update check's parts that need no window: feeds read with Expat (newest item, bounds, document
// types), version order, the setting, and xdg-open reached only by https links (a recording stub).
#include "ui/update_check.h"

#include "support/temp_folder.h"
#include "support/x_session.h"

#include "Rivlet/RVRunLoop.h"

#include "winapi/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using tavrel::ui::update_result;

// Tests the update check's window-free pieces against their visible results. compare_versions runs
// over a table of pairs, and evaluate_appcast over feeds built mostly from a shared head and tail.
// update_message runs on a hand-built result, and appcast_address is read before and after a
// registry value is written with ProgramData pointed at a temporary folder. open_link runs with
// PATH leading to a recording shell stub. Each table test tags every expectation with its row, so
// a failure names its case, and the link test turns the run loop one pass at a time until the stub
// has finished.
TEST(UpdateCheck, VersionsCompareNumericallyPartByPart) {
    struct row {
        const char* left;
        const char* right;
        int expected;
    };
    const row rows[] = {
        {"1.5.482", "1.5.482", 0}, {"1.5.483", "1.5.482", 1},   {"1.10.0", "1.9.999", 1},
        {"1.5", "1.5.0", 0},       {"1.5", "1.5.1", -1},        {"2", "1.99.99", 1},
        {"0.9.1", "1.5.482", -1},  {"1.5.482.1", "1.5.482", 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(tavrel::ui::compare_versions(r.left, r.right), r.expected) << r.left << " vs " << r.right;
}

TEST(UpdateCheck, FeedsGiveTheNewestItemOrAClearError) {
    // Most rows splice their items between this head and tail, so those cases differ only in their
    // items.
    const std::string head = "<?xml version=\"1.0\"?><rss xmlns:sparkle=\"http://www.andymatuschak.org/"
                             "xml-namespaces/sparkle\"><channel>";
    const std::string tail = "</channel></rss>";
    struct row {
        std::string name;
        std::string xml;
        update_result::kind outcome;
        std::string version;
        std::string link;
    };
    // Forty opening <a> tags and no closing ones; the row named for depth expects this to fail
    // with an error.
    std::string nested;
    for (int i = 0; i < 40; ++i)
        nested += "<a>";
    // The first row expects the highest sparkle:version among three items (1.7.2, neither first
    // nor last) with the link of that same item. The second expects the version element's
    // surrounding spaces trimmed, and the enclosure url as the link when the item has no link
    // element. Up-to-date rows still report the version but no link. The size row is
    // max_appcast_size spaces plus head and tail, so it is over the bound.
    const row rows[] = {
        {"newest of several, enclosure attribute",
         head +
             "<item><link>https://x.invalid/1.6</link><enclosure url=\"https://x.invalid/1.6.msi\" "
             "sparkle:version=\"1.6.0\"/></item><item><link>https://x.invalid/1.7</link><enclosure "
             "sparkle:version=\"1.7.2\"/></item><item><enclosure sparkle:version=\"1.5.1\"/></item>" +
             tail,
         update_result::available, "1.7.2", "https://x.invalid/1.7"},
        {"version element, enclosure url as the link",
         head +
             "<item><sparkle:version> 1.5.500 </sparkle:version><enclosure url=\"https://x.invalid/a.msi\"/>"
             "</item>" +
             tail,
         update_result::available, "1.5.500", "https://x.invalid/a.msi"},
        {"same version", head + "<item><enclosure sparkle:version=\"1.5.482\"/></item>" + tail,
         update_result::up_to_date, "1.5.482", ""},
        {"older version", head + "<item><enclosure sparkle:version=\"1.4.0\"/></item>" + tail,
         update_result::up_to_date, "1.4.0", ""},
        {"no version", head + "<item><title>x</title></item>" + tail, update_result::failed, "", ""},
        {"not XML", "this is not a feed", update_result::failed, "", ""},
        {"cut short", head + "<item><enclosure sparkle:version=\"1.6\"/>", update_result::failed, "", ""},
        {"entities refused",
         "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><rss>&b;</rss>",
         update_result::failed, "", ""},
        {"nested too deeply", nested, update_result::failed, "", ""},
        {"too large", head + std::string(tavrel::ui::max_appcast_size, ' ') + tail, update_result::failed, "",
         ""},
    };
    for (const row& r : rows) {
        const update_result result = tavrel::ui::evaluate_appcast(r.xml);
        EXPECT_EQ(result.outcome, r.outcome) << r.name << ": " << result.error;
        EXPECT_EQ(result.version, r.version) << r.name;
        EXPECT_EQ(result.link, r.link) << r.name;
        // Failed results must carry a nonempty error text.
        if (r.outcome == update_result::failed) {
            EXPECT_FALSE(result.error.empty()) << r.name;
        }
    }
    // Only outcome and version are set on this hand-built result; the message must name the
    // version.
    update_result available;
    available.outcome = update_result::available;
    available.version = "1.7.2";
    EXPECT_NE(tavrel::ui::update_message(available).find("version 1.7.2 is available"), std::string::npos);
}

// With no value stored, the address is the built-in default; after the AppcastURL string is
// written under the local-machine key, the next read returns that string.
TEST(UpdateCheck, TheFeedAddressIsASetting) {
    tavrel_test::temp_folder folder;
    ::setenv("ProgramData", folder.path().c_str(), 1);
    EXPECT_EQ(tavrel::ui::appcast_address(), tavrel::ui::default_appcast_address);
    winapi::registry_key key;
    ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, "SOFTWARE\\Marnwick\\Tavrel", key),
              winapi::ERROR_SUCCESS);
    ASSERT_EQ(winapi::reg_set_string(key, "AppcastURL", winapi::REG_SZ, "https://127.0.0.1:1/feed.xml"),
              winapi::ERROR_SUCCESS);
    EXPECT_EQ(tavrel::ui::appcast_address(), "https://127.0.0.1:1/feed.xml");
}

TEST(UpdateCheck, OnlyHttpsLinksReachXdgOpenAsOneArgument) {
    tavrel_test::temp_folder folder;
    const std::string record = folder / "opened";
    {
        std::ofstream stub(folder / "xdg-open");
        // The stub appends each argument on its own line and then "end", so the record shows how
        // many arguments arrived and that the script finished.
        stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record
             << "'; done\necho end >> '" << record << "'\n";
    }
    ::chmod((folder / "xdg-open").c_str(), 0755);
    // PATH may be unset, and then the saved copy is empty; the stub folder goes first so open_link
    // finds the stub before any other xdg-open.
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (folder.path() + ":" + old_path).c_str(), 1);

    // Plain http, other schemes, option-like text, the empty string and text merely starting with
    // HTTPS must all be refused. The final record check shows that none of them ran the stub.
    const char* refused[] = {
        "http://x.invalid/a",    "file:///etc/passwd",        "javascript:alert(1)", "--help", "",
        "smb://x.invalid/share", "HTTPS-not-a-link x.invalid"};
    for (const char* link : refused)
        EXPECT_FALSE(tavrel::ui::open_link(link)) << link;
    // Characters a shell would act on stay inside the one argument.
    const std::string odd = "https://x.invalid/a;b$(id)&c=d*e";
    ASSERT_TRUE(tavrel::ui::open_link(odd));
    auto loop = rivlet::runloop::instance();
    const auto read_record = [&] {
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // The opener ends and is reaped by the run loop.
    const std::int64_t deadline = rivlet::runloop::clock() + 15000;
    // Each round queues an empty 10-unit timer and runs one pass, so the loop keeps turning while
    // the stub runs; the deadline caps the wait at 15000 of the run loop's clock units.
    while (read_record().find("end\n") == std::string::npos && rivlet::runloop::clock() < deadline) {
        loop->dispatch_after(10, [](void*) {});
        loop->run(rivlet::runloop::one_pass);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(read_record(), odd + "\nend\n") << "the whole link as one argument, nothing else";
}

} // namespace
