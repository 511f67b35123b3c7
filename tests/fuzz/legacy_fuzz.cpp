// The older product's database file, which another program wrote: attached to the service's
// database and imported (namespaces, printers, their kinds). A damaged file must end in SQLite
// errors and skipped rows, never in a crash.
#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "winapi/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string folder;

bool set_up() {
    rivlet::log::set_level(0);
    char pattern[] = "/tmp/tavrel-legacy-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    folder = pattern;
    ::setenv("ProgramData", folder.c_str(), 1);
    rivlet::platform::initialize();
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(folder + "/service.db")) ||
        !tavrel::nomspace::create_table() || !tavrel::service::create_table() ||
        !tavrel::printer::job::create_table() || !tavrel::share::create_table())
        std::abort();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    (void)ready;
    const std::string legacy = folder + "/data.v0";
    {
        std::ofstream file(legacy, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto database = rivlet::database::manager::instance();
    database->exec("DELETE FROM namespace;", {}, true);
    database->exec("DELETE FROM service;", {}, true);
    if (database->exec("ATTACH DATABASE ? AS OLD_DB;", {legacy}, true) != 0)
        return 0;
    tavrel::nomspace::upgrade_0_1("OLD_DB");
    tavrel::service::upgrade_0_1("OLD_DB");
    tavrel::printer::upgrade_0_1_types();
    if (database->exec("DETACH OLD_DB;", {}, true) != 0)
        std::abort(); // a file left attached would poison every later import
    return 0;
}
