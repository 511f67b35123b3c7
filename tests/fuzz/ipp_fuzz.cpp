// IPP requests from any client: the request's framing of the IPP part over libcups, the document
// spooled behind it, and the checks and dispatch of process_ipp against two stored printers (one of
// them secure) with jobs, fed in chunks the input chooses.
#include "fuzz_support.h"
#include "support/airprint_host.h"

#include "airprint.h"
#include "request.h"

#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "winapi/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Feeds fuzz input as body chunks of a POST to the secure printer's URI, then completes the
// message if no chunk stopped it. set_up runs once: it makes a temporary ProgramData folder and
// database, stores two printers with jobs, and fills fuzz_host with a spool-file maker, a 64 KiB
// limit and a logon for one user. An odd first byte adds those credentials, so both the signed-in
// and anonymous paths are reached. folder is shared by set_up and the spool-file maker.
std::string folder;
// What the requests are served for: spool files in folder, a small document bound, one account.
tavrel_test::airprint_host fuzz_host;

bool save_printer(const char* uuid, const char* name, bool secure) {
    const rivlet::smart_ref<tavrel::printer> row = rivlet::make_ref<tavrel::printer>();
    row->uuid = uuid;
    row->name = name;
    row->display_name = name;
    row->secure = secure;
    row->duplex = true;
    row->bpp = 24;
    if (!row->save(true))
        return false;
    // Each printer gets one job in every state from 0 to 6, all owned by alice.
    for (int state = 0; state <= 6; ++state) {
        const rivlet::smart_ref<tavrel::printer::job> job = rivlet::make_ref<tavrel::printer::job>();
        job->set_printer_id(row->oid);
        job->set_state(state);
        job->set_username("alice");
        if (!job->save(true))
            return false;
    }
    return true;
}

bool set_up() {
    rivlet::log::set_level(0);
    char pattern[] = "/tmp/tavrel-ipp-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    folder = pattern;
    ::setenv("ProgramData", folder.c_str(), 1);
    rivlet::platform::initialize();
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(folder + "/service.db")) ||
        !tavrel::nomspace::create_table() || !tavrel::service::create_table() ||
        !tavrel::printer::job::create_table())
        std::abort();
    if (!save_printer("6a1b9f0e-33c1-4d52-8e0f-5b7a2c9d4e10", "Hall Colour", true) ||
        !save_printer("0d6e2f4a-1b3c-4e5f-8a9b-7c6d5e4f3a2b", "Office Mono", false))
        std::abort();
    // Each call makes a fresh unique file in folder, closes its descriptor at once and hands back
    // the path, or an empty string when creation fails.
    fuzz_host.spool_file = [] {
        std::string path = folder + "/spool-XXXXXX";
        const int descriptor = ::mkstemp(path.data());
        if (descriptor < 0)
            return std::string();
        ::close(descriptor);
        return path;
    };
    // At 64 KiB, an input needs few bytes to exceed the document bound.
    fuzz_host.limit = 64 * 1024;
    fuzz_host.logon = [](const std::string& user, const std::string& password) {
        return user == "alice" && password == "secret";
    };
    airprint::manager::instance()->did_initialize();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    (void)ready;
    const auto target = rivlet::make_ref<rivlet::uri>("/printer/6a1b9f0e-33c1-4d52-8e0f-5b7a2c9d4e10");
    const rivlet::smart_ref<rivlet::http::request> incoming = airprint::new_request(
        nullptr, static_cast<std::int32_t>(rivlet::http::method::post), 1, 1, target, &fuzz_host);
    if (size > 0 && (data[0] & 1) != 0) {
        incoming->user = "alice";
        incoming->password = "secret";
    }
    int answers = 0;
    const rivlet::http::connection::respond_function respond =
        [&answers](const rivlet::smart_ref<rivlet::http::response>&, bool) { ++answers; };
    bool stopped = false;
    for (const std::string& piece : tavrel_fuzz::chunks(data, size)) {
        // A nonzero return ends the feeding: the remaining chunks are dropped and the message is
        // not completed.
        if (airprint::ipp_body_was_received(incoming, piece.data(), piece.size(), respond) != 0) {
            stopped = true;
            break;
        }
    }
    if (!stopped)
        airprint::ipp_message_was_received(incoming, respond);
    // Runs whatever the request queued on the loop before the next input arrives.
    tavrel_fuzz::drain_run_loop();
    return 0;
}
