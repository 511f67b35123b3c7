// The printer change notifications of the daemon: the local spooler's printers added, changed and
// deleted, and the recorded user's printer connections, each waited on by the run loop and answered with a
// discovery; the first discovery starts with them.
#include "daemon_win32.h"

#include "configuration.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include <algorithm>

namespace tavrel {

namespace {

// What the spooler reports: printers added and deleted, and a printer stopped or started, refusing or
// taking jobs again, or with new reasons, so that the shared printer answers as its queue does.
constexpr std::uint32_t printer_changes = winapi::PRINTER_CHANGE_ADD_PRINTER |
                                          winapi::PRINTER_CHANGE_SET_PRINTER |
                                          winapi::PRINTER_CHANGE_DELETE_PRINTER;
// What the connections key reports. A connection is a line of the user's CUPS client configuration,
// rewritten in place, as well as a subkey name.
constexpr std::uint32_t connection_changes =
    winapi::REG_NOTIFY_CHANGE_NAME | winapi::REG_NOTIFY_CHANGE_LAST_SET;

// A handle of the run loop's own, which it closes when the source ends.
void* create_source(winapi::handle watched) {
    const winapi::handle copy = winapi::duplicate_handle(watched);
    if (copy == winapi::INVALID_HANDLE)
        return nullptr;
    void* source = rivlet::runloop::instance()->create_event(copy);
    if (source == nullptr)
        winapi::close_handle(copy);
    return source;
}

} // namespace

void daemon_win32::setup_printer_notifications() {
    teardown_printer_notifications();
    spooler_retry_pause = spooler_retry_seconds;
    setup_local_printer_notifications();
    setup_network_printer_notifications();
    schedule_printer_notifications();

    // Without a scheduler the local printers wait for it: their discovery runs once it answers.
    const bool active = is_our_sid_active();
    const std::int32_t type =
        (print_server != nullptr ? discover_local_printers : 0) | (active ? discover_network_printers : 0);
    if (type == 0)
        return;
    RV_LOG(rivlet::log::info, "starting initial printer discovery (type=%x, interactive=%d)", type,
           active ? 1 : 0);
    discover_printers(type, active, [](int status) {
        RV_LOG(rivlet::log::info, "finished initial printer discovery (status=%d)", status);
    });
}

void daemon_win32::setup_local_printer_notifications() {
    RV_LOG(rivlet::log::debug, "establishing connection to local print spooler...");
    const winapi::error_code opened = winapi::open_print_server(print_server);
    if (opened != winapi::ERROR_SUCCESS) {
        print_server = nullptr;
        if (!spooler_missing_told)
            RV_LOG(rivlet::log::warning,
                   "No CUPS scheduler answers: printers of this computer are not found or printed to until "
                   "one runs (checked again after %d s, the pause doubling up to %d s); everything else "
                   "keeps serving",
                   static_cast<int>(spooler_retry_seconds), static_cast<int>(spooler_retry_limit_seconds));
        spooler_missing_told = true;
        RV_LOG(rivlet::log::debug, "OpenPrinter() failed with err %d. Waiting %d seconds to retry...",
               static_cast<int>(opened), static_cast<int>(spooler_retry_pause));
        const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
        spooler_retry = loop->create_timer(static_cast<std::uint64_t>(spooler_retry_pause) * 1000);
        spooler_retry_pause = std::min(spooler_retry_pause * 2, spooler_retry_limit_seconds);
        // Only the spooler's side is tried again; the connections stay watched meanwhile.
        loop->schedule(spooler_retry, [this](void* timer) {
            rivlet::runloop::instance()->cancel(timer);
            spooler_retry = nullptr;
            setup_local_printer_notifications();
            if (print_server == nullptr)
                return;
            if (printer_change_source != nullptr)
                rivlet::runloop::instance()->schedule(printer_change_source,
                                                      [this](void*) { local_printers_changed(); });
            discover_printers(discover_local_printers, false, [](int status) {
                RV_LOG(rivlet::log::info, "local printer discovery task returned: %d", status);
            });
        });
        return;
    }
    if (spooler_missing_told)
        RV_LOG(rivlet::log::warning, "The CUPS scheduler answers again");
    spooler_missing_told = false;
    spooler_retry_pause = spooler_retry_seconds;
    winapi::error_code error = winapi::ERROR_SUCCESS;
    printer_change = winapi::find_first_printer_change_notification(print_server, printer_changes, 0, error);
    if (printer_change == winapi::INVALID_PRINTER_CHANGE_HANDLE) {
        RV_LOG(rivlet::log::warning, "FindFirstPrinterChangeNotification() failed: %d",
               static_cast<int>(error));
        return;
    }
    printer_change_source = create_source(printer_change);
}

void daemon_win32::setup_network_printer_notifications() {
    RV_LOG(rivlet::log::info, "establishing connection to network print spooler...");
    connections_key = printer_connections_key();
    if (connections_key.folder.empty())
        return;
    connections_event = winapi::create_event(false, false);
    if (connections_event == winapi::INVALID_HANDLE) {
        RV_LOG(rivlet::log::error, "CreateEvent() failed: %d",
               static_cast<int>(winapi::error_from_errno(errno)));
        return;
    }
    if (!watch_printer_connections())
        return;
    connections_source = create_source(connections_event);
}

winapi::registry_key daemon_win32::printer_connections_key() {
    winapi::registry_key key;
    const rivlet::smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    if (!settings || settings->attributes.count("sid") == 0) {
        RV_LOG(rivlet::log::error, "unable to find sid key");
        return key;
    }
    const auto recorded = settings->attributes.find("sid");
    RV_LOG(rivlet::log::info, "user sid = %s", recorded->second.c_str());
    // The SID is checked before it names anything: only this system's forms of an account are taken.
    const winapi::error_code opened = winapi::open_printer_connections_key(recorded->second, key);
    if (opened != winapi::ERROR_SUCCESS) {
        // A user without printer connections of their own has no such key, as most users here.
        RV_LOG(opened == winapi::ERROR_FILE_NOT_FOUND ? rivlet::log::debug : rivlet::log::error,
               "RegOpenKey() failed: %d", static_cast<int>(opened));
        key.folder.clear();
    }
    return key;
}

bool daemon_win32::watch_printer_connections() {
    if (connections_key.folder.empty() || connections_event == winapi::INVALID_HANDLE)
        return false;
    const winapi::error_code result = winapi::reg_notify_change_key_value(
        connections_key, true, connection_changes, connections_event, true);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "RegNotifyChangeKeyValue() failed: %d", static_cast<int>(result));
        return false;
    }
    return true;
}

void daemon_win32::schedule_printer_notifications() {
    const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    if (printer_change_source != nullptr)
        loop->schedule(printer_change_source, [this](void*) { local_printers_changed(); });
    if (connections_source != nullptr)
        loop->schedule(connections_source, [this](void*) { network_printers_changed(); });
}

void daemon_win32::local_printers_changed() {
    RV_LOG(rivlet::log::info, "got local printer notification. starting printer task...");
    std::uint32_t change = 0;
    const winapi::error_code result = winapi::find_next_printer_change_notification(printer_change, change);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "FindNextPrinterChangeNotification() failed: %d",
               static_cast<int>(result));
        teardown_printer_notifications();
        return;
    }
    discover_printers(discover_local_printers, false, [](int status) {
        RV_LOG(rivlet::log::info, "local printer discovery task returned: %d", status);
    });
}

void daemon_win32::network_printers_changed() {
    // Armed again at once: a change made while the discovery runs, or while another user is at the
    // console, is still reported.
    watch_printer_connections();
    if (!is_our_sid_active()) {
        RV_LOG(rivlet::log::info, "got network printer notification, but sid is not active.");
        return;
    }
    RV_LOG(rivlet::log::info, "got network printer notification. starting discover printer task...");
    discover_printers(discover_network_printers, true, [](int status) {
        RV_LOG(rivlet::log::info, "network printer discovery task returned: %d", status);
    });
}

void daemon_win32::teardown_printer_notifications() {
    const auto cancel = [](void*& event) {
        if (event == nullptr)
            return;
        rivlet::runloop::instance()->cancel(event);
        event = nullptr;
    };
    cancel(spooler_retry);
    cancel(printer_change_source);
    if (printer_change != winapi::INVALID_PRINTER_CHANGE_HANDLE) {
        winapi::find_close_printer_change_notification(printer_change);
        printer_change = winapi::INVALID_PRINTER_CHANGE_HANDLE;
    }
    if (print_server != nullptr) {
        winapi::close_print_server(print_server);
        print_server = nullptr;
    }
    cancel(connections_source);
    if (connections_event != winapi::INVALID_HANDLE) {
        winapi::close_handle(connections_event);
        connections_event = winapi::INVALID_HANDLE;
    }
    if (!connections_key.folder.empty())
        winapi::reg_close_key(connections_key);
}

} // namespace tavrel
