// DNS queries from any host: a datagram, or a TCP stream of length-prefixed queries in chunks, parsed
// and dispatched to a wide-area zone of three printers, as the server on port 53 does. The input's
// first byte picks the transport (its low bit: UDP or TCP).
#include "fuzz_support.h"

#include "airprint.h"
#include "dns.h"

#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "winapi/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool set_up() {
    rivlet::log::set_level(0);
    char pattern[] = "/tmp/tavrel-dns-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    const std::string folder = pattern;
    ::setenv("ProgramData", folder.c_str(), 1);
    rivlet::platform::initialize();
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(folder + "/service.db")) ||
        !tavrel::nomspace::create_table() || !tavrel::service::create_table() ||
        !tavrel::printer::job::create_table())
        std::abort();
    const auto row = rivlet::make_ref<tavrel::nomspace>("air://example.test.");
    row->advertising_mode = tavrel::nomspace::selected_addresses_only;
    row->selected_addresses = {rivlet::make_ref<rivlet::ip::address>("192.0.2.7"),
                               rivlet::make_ref<rivlet::ip::address>("2001:db8::7")};
    const char* const names[] = {"Hall Colour", "Dr.Who", "Hidden"};
    for (int i = 0; i < 3; ++i) {
        const auto printer = rivlet::make_ref<tavrel::printer>();
        printer->uuid = "uuid-" + std::to_string(i);
        printer->name = names[i];
        printer->display_name = names[i];
        printer->visible = i != 2;
        if (!printer->save(true))
            std::abort();
        row->select_service(*printer);
    }
    if (!row->save(true))
        std::abort();
    // The manager makes the zone's publisher for the row; no socket is opened.
    airprint::manager::instance()->did_initialize();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    (void)ready;
    if (size == 0)
        return 0;
    const auto connection = rivlet::make_ref<dns::connection>();
    if ((data[0] & 1) == 0) {
        const auto query = rivlet::make_ref<dns::message>();
        query->bytes.assign(data + 1, data + size);
        query->length = static_cast<std::uint16_t>(std::min<std::size_t>(size - 1, dns::max_udp_query));
        connection->process(query, false);
        return 0;
    }
    const auto stream =
        rivlet::make_ref<tavrel_fuzz::scripted_source>(tavrel_fuzz::chunks(data + 1, size - 1));
    connection->start_tcp_recv(stream);
    tavrel_fuzz::drain_run_loop();
    connection->close();
    stream->close(true);
    tavrel_fuzz::drain_run_loop();
    return 0;
}
