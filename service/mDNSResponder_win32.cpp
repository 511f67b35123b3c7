// The Bonjour service watcher: a query of the service's state through the service control manager on
// a one-shot run-loop timer that arms itself again after each poll.
#include "mDNSResponder_win32.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/bonjour_service.h"
#include "winapi/service_control.h"

namespace mDNSResponder {

notifier::notifier(std::function<void(bool running)> subscriber) : callback(std::move(subscriber)) {}

bool notifier::running() const {
    // Only the last state seen counts as running; it starts at 0, so before any successful query
    // the service reads as not running.
    return service_state == winapi::SERVICE_RUNNING;
}

bool notifier::update_state() {
    // Counted before the open, so failed queries count too.
    ++polls;
    winapi::error_code error = winapi::open_service(winapi::BONJOUR_SERVICE_NAME);
    if (error != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "OpenService() failed: %d", static_cast<int>(error));
        return false;
    }
    winapi::service_status status;
    error = winapi::query_service_status(winapi::BONJOUR_SERVICE_NAME, status);
    if (error != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "QueryServiceStatus() failed: %d", static_cast<int>(error));
        return false;
    }
    // An unchanged state is no change; the first successful query differs from the initial 0
    // unless the service reports 0.
    if (status.current_state == service_state)
        return false;
    service_state = status.current_state;
    return true;
}

namespace {

void poll(std::shared_ptr<notifier> watcher, std::uint64_t interval) {
    // The timer's lambda holds the shared pointer, which keeps the watcher alive between polls
    // until it is stopped.
    rivlet::runloop::instance()->dispatch_after(interval, [watcher, interval](void*) {
        if (watcher->stopped())
            return;
        if (watcher->update_state() && watcher->callback)
            watcher->callback(watcher->running());
        // Checked again because the subscriber may have called stop() from the callback.
        if (!watcher->stopped())
            poll(watcher, interval);
    });
}

} // namespace

std::shared_ptr<notifier> on_change(std::function<void(bool running)> callback, std::uint64_t interval) {
    const auto watcher = std::make_shared<notifier>(std::move(callback));
    // Whether this first query changed anything is ignored: the subscriber always hears the
    // current state once.
    watcher->update_state();
    if (watcher->callback)
        watcher->callback(watcher->running());
    if (!watcher->stopped())
        poll(watcher, interval);
    return watcher;
}

} // namespace mDNSResponder
