// Printer change notifications: one IPP pull subscription per handle, read by a watcher thread that
// signals an eventfd when printers were added, deleted or changed their state.
#include "winapi/spooler_notify.h"

#include "winapi/spooler_enum.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cups/cups.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace winapi {

struct print_server {
    std::string host;
    int port = 0;
    http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;
};

namespace {

constexpr int connect_timeout_ms = 30000;
// A subscription of a watcher that died unannounced ends on the server after this time; a live
// watcher renews it at half that age.
constexpr int lease_seconds = 3600;
constexpr auto renew_after = std::chrono::seconds(lease_seconds / 2);

std::atomic<long long> poll_interval_ms{1000};

struct event_kind {
    const char* keyword;
    std::uint32_t change;
};

// cupsdisable is "printer-stopped"; cupsenable, cupsaccept, cupsreject and new reasons are
// "printer-state-changed", as is every job's start and end.
constexpr event_kind event_kinds[] = {
    {"printer-added", PRINTER_CHANGE_ADD_PRINTER},
    {"printer-deleted", PRINTER_CHANGE_DELETE_PRINTER},
    {"printer-state-changed", PRINTER_CHANGE_SET_PRINTER},
    {"printer-stopped", PRINTER_CHANGE_SET_PRINTER},
};

constexpr std::uint32_t every_change =
    PRINTER_CHANGE_ADD_PRINTER | PRINTER_CHANGE_SET_PRINTER | PRINTER_CHANGE_DELETE_PRINTER;

// The most printers whose state a watcher keeps; every state event of any other one is reported.
constexpr std::size_t max_watched_printers = max_enumerated_printers;

// Whether a printer's state changed as discovery reads it. A job's start is not a change, its end is:
// a discovery that saw the printer printing (because another printer changed) must hear of the end, and
// one discovery per job end, the printer idle again, changes nothing that is stored.
bool state_changed(std::uint32_t before, std::uint32_t now) {
    return ((before ^ now) & ~PRINTER_STATUS_PRINTING) != 0 ||
           ((before & PRINTER_STATUS_PRINTING) != 0 && (now & PRINTER_STATUS_PRINTING) == 0);
}

// What one event notification, or one printer of CUPS-Get-Printers, says of its printer.
struct printer_event {
    std::uint32_t change = 0;
    std::string name;
    int state = IPP_PSTATE_IDLE;
    std::vector<std::string> reasons;
    bool accepting = true;
    int sequence = 0;

    // Takes one attribute of the group.
    void take(ipp_attribute_t* attribute) {
        const std::string attribute_name = ippGetName(attribute);
        if (attribute_name == "notify-sequence-number") {
            sequence = ippGetInteger(attribute, 0);
        } else if (attribute_name == "notify-subscribed-event") {
            const char* keyword = ippGetString(attribute, 0, nullptr);
            for (const event_kind& kind : event_kinds)
                if (keyword != nullptr && std::strcmp(keyword, kind.keyword) == 0)
                    change |= kind.change;
        } else if (attribute_name == "printer-name") {
            const char* text = ippGetString(attribute, 0, nullptr);
            name = text != nullptr ? text : "";
        } else if (attribute_name == "printer-state") {
            state = ippGetInteger(attribute, 0);
        } else if (attribute_name == "printer-state-reasons") {
            for (int i = 0; i < ippGetCount(attribute); ++i)
                if (const char* reason = ippGetString(attribute, i, nullptr))
                    reasons.emplace_back(reason);
        } else if (attribute_name == "printer-is-accepting-jobs") {
            accepting = ippGetBoolean(attribute, 0) != 0;
        }
    }
    std::uint32_t status() const { return printer_status_for_ipp(state, reasons, accepting); }
};

// Calls handle with each group of the response's attributes in group_tag.
template <class Handle>
void for_each_group(ipp_t* response, ipp_tag_t group_tag, Handle handle) {
    printer_event current;
    bool open = false;
    for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
         attribute = ippNextAttribute(response)) {
        if (ippGetName(attribute) == nullptr || ippGetGroupTag(attribute) != group_tag) {
            if (open)
                handle(current);
            current = printer_event{};
            open = false;
            continue;
        }
        current.take(attribute);
        open = true;
    }
    if (open)
        handle(current);
}

class watcher {
public:
    watcher(const print_server& server, std::uint32_t filter, int event_fd)
        : server_(server), filter_(filter), event_fd_(event_fd) {}
    ~watcher() {
        if (http_ != nullptr)
            httpClose(http_);
        ::close(event_fd_);
    }

    error_code connect() {
        http_ = httpConnect2(server_.host.c_str(), server_.port, nullptr, AF_UNSPEC, server_.encryption, 1,
                             connect_timeout_ms, nullptr);
        return http_ != nullptr ? ERROR_SUCCESS : RPC_S_SERVER_UNAVAILABLE;
    }

    error_code subscribe() {
        ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
        add_common(request);
        const char* events[std::size(event_kinds)];
        int count = 0;
        for (const event_kind& kind : event_kinds)
            if ((filter_ & kind.change) != 0)
                events[count++] = kind.keyword;
        ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
        ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", count, nullptr,
                      events);
        ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", lease_seconds);
        ipp_t* response = cupsDoRequest(http_, request, "/");
        error_code error = response_error(response);
        ipp_attribute_t* id = response != nullptr
                                  ? ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER)
                                  : nullptr;
        if (error == ERROR_SUCCESS && id == nullptr)
            error = ERROR_GEN_FAILURE;
        if (error == ERROR_SUCCESS) {
            subscription_ = ippGetInteger(id, 0);
            next_sequence_ = 1;
            renewed_ = std::chrono::steady_clock::now();
        }
        ippDelete(response);
        if (error == ERROR_SUCCESS && (filter_ & PRINTER_CHANGE_SET_PRINTER) != 0)
            read_states();
        return error;
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        if (subscription_ != 0)
            cancel();
    }

    error_code take(std::uint32_t& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        eventfd_t drained = 0;
        ::eventfd_read(event_fd_, &drained);
        change = pending_;
        pending_ = 0;
        return failure_;
    }

private:
    void add_common(ipp_t* request) {
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    }

    static error_code response_error(ipp_t* response) {
        // No response at all: the connection to the server failed.
        if (response == nullptr)
            return RPC_S_SERVER_UNAVAILABLE;
        const ipp_status_t status = ippGetStatusCode(response);
        if (status > IPP_STATUS_OK_EVENTS_COMPLETE)
            return status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED
                       ? ERROR_ACCESS_DENIED
                       : ERROR_GEN_FAILURE;
        return ERROR_SUCCESS;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::milliseconds(poll_interval_ms.load()),
                           [this] { return stopping_; });
            if (stopping_)
                return;
            lock.unlock();
            const std::uint32_t change = read_subscription();
            lock.lock();
            if (change != 0) {
                if (pending_ == 0 && failure_ == ERROR_SUCCESS)
                    ::eventfd_write(event_fd_, 1);
                pending_ |= change;
            }
        }
    }

    // One read of the subscription; the change bits it brought.
    std::uint32_t read_subscription() {
        if (subscription_ == 0)
            return subscribe_again();
        if (std::chrono::steady_clock::now() - renewed_ >= renew_after)
            renew();
        ipp_t* request = ippNewRequest(IPP_OP_GET_NOTIFICATIONS);
        add_common(request);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscription_);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", next_sequence_);
        ipp_t* response = cupsDoRequest(http_, request, "/");
        std::uint32_t change = 0;
        if (response == nullptr) {
            // The server is away; the subscription may still be there when it comes back.
        } else if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) {
            subscription_ = 0;
            change = subscribe_again();
        } else if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
            change = read_events(response);
        }
        ippDelete(response);
        return change;
    }

    std::uint32_t read_events(ipp_t* response) {
        std::uint32_t change = 0;
        for_each_group(response, IPP_TAG_EVENT_NOTIFICATION, [&](const printer_event& event) {
            if (event.sequence >= next_sequence_)
                next_sequence_ = event.sequence + 1;
            std::uint32_t kinds = event.change;
            if ((kinds & PRINTER_CHANGE_DELETE_PRINTER) != 0) {
                states_.erase(event.name);
            } else if ((kinds & PRINTER_CHANGE_SET_PRINTER) != 0 && !remember(event)) {
                kinds &= ~PRINTER_CHANGE_SET_PRINTER;
            } else if ((kinds & PRINTER_CHANGE_ADD_PRINTER) != 0) {
                remember(event);
            }
            change |= kinds;
        });
        return change & filter_;
    }

    // Keeps the printer's state as the event gives it; true when it differs from the one kept. A printer
    // not kept is one being added (its states come before its addition, which is reported) or one just
    // deleted (it is stopped after its deletion): neither is a change of state.
    bool remember(const printer_event& event) {
        const auto found = states_.find(event.name);
        if (found == states_.end()) {
            if (states_.size() >= max_watched_printers)
                return true;
            states_.emplace(event.name, event.status());
            return false;
        }
        const bool changed = state_changed(found->second, event.status());
        found->second = event.status();
        return changed;
    }

    // The state of every printer as the subscription starts, which its events are compared with.
    void read_states() {
        states_.clear();
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        const char* const wanted[] = {"printer-name", "printer-state", "printer-state-reasons",
                                      "printer-is-accepting-jobs"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(std::size(wanted)), nullptr, wanted);
        ipp_t* response = cupsDoRequest(http_, request, "/");
        if (response_error(response) == ERROR_SUCCESS)
            for_each_group(response, IPP_TAG_PRINTER, [&](const printer_event& printer) {
                if (!printer.name.empty() && states_.size() < max_watched_printers)
                    states_[printer.name] = printer.status();
            });
        ippDelete(response);
    }

    // The server forgot the subscription (it restarted without it, or the lease ran out): subscribe
    // again and report what may have been missed. A server that refuses ends the notification.
    std::uint32_t subscribe_again() {
        const error_code error = subscribe();
        if (error == ERROR_SUCCESS)
            return filter_;
        if (error != RPC_S_SERVER_UNAVAILABLE) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure_ == ERROR_SUCCESS && pending_ == 0)
                ::eventfd_write(event_fd_, 1);
            failure_ = error;
        }
        return 0;
    }

    void renew() {
        ipp_t* request = ippNewRequest(IPP_OP_RENEW_SUBSCRIPTION);
        add_common(request);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription_);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-lease-duration", lease_seconds);
        ipp_t* response = cupsDoRequest(http_, request, "/");
        if (response_error(response) == ERROR_SUCCESS)
            renewed_ = std::chrono::steady_clock::now();
        ippDelete(response);
    }

    void cancel() {
        ipp_t* request = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        add_common(request);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription_);
        ippDelete(cupsDoRequest(http_, request, "/"));
        subscription_ = 0;
    }

    const print_server server_;
    const std::uint32_t filter_;
    const int event_fd_;
    http_t* http_ = nullptr;
    // Owned by the watcher thread once it runs.
    int subscription_ = 0;
    int next_sequence_ = 1;
    std::chrono::steady_clock::time_point renewed_;
    // Each printer's Status bits as last seen, by name.
    std::map<std::string, std::uint32_t> states_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint32_t pending_ = 0;
    error_code failure_ = ERROR_SUCCESS;
    std::thread thread_;
};

std::mutex watchers_mutex;
std::map<int, std::unique_ptr<watcher>> watchers;

} // namespace

error_code open_print_server(print_server*& server) {
    server = nullptr;
    // Read CUPS_SERVER afresh: libcups keeps the server of each thread once it has looked.
    cupsSetServer(nullptr);
    auto opened = std::make_unique<print_server>();
    opened->host = cupsServer();
    opened->port = ippPort();
    opened->encryption = cupsEncryption();
    http_t* http = httpConnect2(opened->host.c_str(), opened->port, nullptr, AF_UNSPEC, opened->encryption, 1,
                                connect_timeout_ms, nullptr);
    if (http == nullptr)
        return RPC_S_SERVER_UNAVAILABLE;
    httpClose(http);
    server = opened.release();
    return ERROR_SUCCESS;
}

void close_print_server(print_server* server) {
    delete server;
}

void set_printer_change_poll_interval(std::chrono::milliseconds interval) {
    poll_interval_ms = interval.count() > 0 ? interval.count() : 1;
}

printer_change_handle find_first_printer_change_notification(print_server* server, std::uint32_t filter,
                                                             std::uint32_t /*options*/, error_code& error) {
    filter &= every_change;
    if (server == nullptr || filter == 0) {
        error = ERROR_INVALID_PARAMETER;
        return INVALID_PRINTER_CHANGE_HANDLE;
    }
    const int event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd < 0) {
        error = error_from_errno(errno);
        return INVALID_PRINTER_CHANGE_HANDLE;
    }
    auto created = std::make_unique<watcher>(*server, filter, event_fd);
    error = created->connect();
    if (error == ERROR_SUCCESS)
        error = created->subscribe();
    if (error != ERROR_SUCCESS)
        return INVALID_PRINTER_CHANGE_HANDLE;
    created->start();
    std::lock_guard<std::mutex> lock(watchers_mutex);
    watchers[event_fd] = std::move(created);
    return event_fd;
}

error_code find_next_printer_change_notification(printer_change_handle notification, std::uint32_t& change) {
    change = 0;
    std::lock_guard<std::mutex> lock(watchers_mutex);
    const auto found = watchers.find(notification);
    if (found == watchers.end())
        return ERROR_INVALID_PARAMETER;
    return found->second->take(change);
}

error_code find_close_printer_change_notification(printer_change_handle notification) {
    std::unique_ptr<watcher> closing;
    {
        std::lock_guard<std::mutex> lock(watchers_mutex);
        const auto found = watchers.find(notification);
        if (found == watchers.end())
            return ERROR_INVALID_PARAMETER;
        closing = std::move(found->second);
        watchers.erase(found);
    }
    closing->stop();
    return ERROR_SUCCESS;
}

} // namespace winapi
