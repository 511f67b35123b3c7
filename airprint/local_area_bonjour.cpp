// The local Bonjour publisher: nodes that register printers through the DNS-SD library, read the
// replies the reader hands them, take the next free name after a conflict and register again after a
// back-off when the Bonjour service drops a registration or does not run; and what the publisher tells
// of the Bonjour daemon from their outcomes and from the watcher.
#include "local_area_bonjour.h"

#include "airprint.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <poll.h>

namespace airprint {

local_area_bonjour::node::node(local_area_bonjour& publisher, std::int64_t namespace_id,
                               std::int64_t service_id)
    : namespace_oid(namespace_id), service_oid(service_id), publisher_(publisher) {}

local_area_bonjour::node::~node() {
    withdraw();
}

void local_area_bonjour::node::withdraw() {
    ++retry_generation_;
    retry_delay_ = 0;
    publisher_.replies_.unwatch(watch_);
    watch_ = 0;
    if (secure_registration)
        publisher_.library_.DNSServiceRefDeallocate(secure_registration);
    secure_registration = nullptr;
    if (!registration)
        return;
    publisher_.library_.DNSServiceRefDeallocate(registration);
    registration = nullptr;
}

int local_area_bonjour::node::advertise() {
    // Registered already: the row need not be read (the Bonjour service's start asks every printer).
    if (registration)
        return 0;
    const rivlet::smart_ref<tavrel::printer> service = publisher_.manager_.service_row(service_oid);
    std::string record;
    const bool shared = service && publisher_.printer_txt_record(service_oid, record);
    RV_LOG(rivlet::log::debug, "'%s'", service ? service->display_name.c_str() : "");
    RV_LOG(rivlet::log::debug, "not currently being advertised...");
    if (!shared || !publisher_.selects(service_oid) || !service->visible) {
        RV_LOG(rivlet::log::debug, "trying to advertise a printer that should not be advertised");
        return kDNSServiceErr_BadState;
    }
    // A longer name is refused outright, and the printer would never be seen.
    const std::string base = dns_sd::instance_name(service->display_name);
    if (base != base_name_) {
        base_name_ = base;
        number_ = 1;
        name = base;
    }
    DNSServiceErrorType status = kDNSServiceErr_NoError;
    for (;;) {
        status = publisher_.library_.DNSServiceRegister(
            &registration, 0, 0, name.c_str(), registration_type, domain, nullptr, htons(ipp_port),
            static_cast<std::uint16_t>(record.size()), record.data(), &node::reply, this);
        RV_LOG(rivlet::log::debug, "DNSServiceRegister() returns %d", static_cast<int>(status));
        if (status != kDNSServiceErr_NameConflict || number_ >= last_name_number)
            break;
        // Taken by another registration of this computer: the next free name, as Bonjour would.
        registration = nullptr;
        name = dns_sd::numbered_name(base_name_, ++number_);
    }
    if (status != kDNSServiceErr_NoError) {
        registration = nullptr;
        return status;
    }
    made_number_ = ++publisher_.registrations_made_;
    watch_ = publisher_.replies_.watch(publisher_.library_.DNSServiceRefSockFD(registration),
                                       [this] { read_reply(); });
    if (watch_ == 0)
        RV_LOG(rivlet::log::error, "the replies for printer '%s' cannot be read", name.c_str());
    register_secure(record);
    return status;
}

void local_area_bonjour::node::register_secure(const std::string& record) {
    if (secure_registration)
        publisher_.library_.DNSServiceRefDeallocate(secure_registration);
    secure_registration = nullptr;
    const DNSServiceErrorType status = publisher_.library_.DNSServiceRegister(
        &secure_registration, 0, 0, name.c_str(), secure_registration_type, domain, nullptr, htons(ipp_port),
        static_cast<std::uint16_t>(record.size()), record.data(), &node::secure_reply, this);
    if (status != kDNSServiceErr_NoError) {
        secure_registration = nullptr;
        RV_LOG(rivlet::log::error, "unable to advertise (%d) printer '%s' over TLS", static_cast<int>(status),
               name.c_str());
    }
}

void DNSSD_API local_area_bonjour::node::secure_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType,
                                                      const char*, const char*, const char*, void*) {}

void DNSSD_API local_area_bonjour::node::reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                               const char* name, const char*, const char*, void* context) {
    // Runs inside DNSServiceProcessResult, called by read_reply, which acts on it afterwards.
    auto* self = static_cast<node*>(context);
    self->replied_ = true;
    self->reply_status_ = error;
    self->reply_name_ = name ? name : "";
}

void local_area_bonjour::node::read_reply() {
    if (!registration)
        return;
    // DNSServiceProcessResult waits for a reply: never call it on a socket with nothing to read.
    pollfd socket{publisher_.library_.DNSServiceRefSockFD(registration), POLLIN, 0};
    if (::poll(&socket, 1, 0) <= 0)
        return;
    replied_ = false;
    const DNSServiceErrorType status = publisher_.library_.DNSServiceProcessResult(registration);
    if (status != kDNSServiceErr_NoError) {
        retry_later(status);
        return;
    }
    if (!replied_)
        return;
    if (reply_status_ == kDNSServiceErr_NoError) {
        retry_delay_ = 0;
        publisher_.daemon_answered(made_number_, true);
        if (!reply_name_.empty() && reply_name_ != name) {
            RV_LOG(rivlet::log::info, "printer '%s' is registered as '%s'", name.c_str(),
                   reply_name_.c_str());
            name = reply_name_;
            std::string record;
            if (publisher_.printer_txt_record(service_oid, record))
                register_secure(record);
        } else {
            RV_LOG(rivlet::log::debug, "printer '%s' is registered", name.c_str());
        }
        return;
    }
    if (reply_status_ == kDNSServiceErr_NameConflict && number_ < last_name_number) {
        RV_LOG(rivlet::log::info, "the name '%s' is taken", name.c_str());
        const std::uint64_t delay = retry_delay_;
        withdraw();
        retry_delay_ = delay;
        name = dns_sd::numbered_name(base_name_, ++number_);
        const int again = advertise();
        if (again != kDNSServiceErr_NoError && again != kDNSServiceErr_BadState)
            retry_later(again);
        return;
    }
    retry_later(reply_status_);
}

void local_area_bonjour::node::retry_later(int status) {
    // Without a daemon every printer fails alike, again at each retry: the publisher says so once.
    const bool unanswered = status == kDNSServiceErr_Unknown || status == kDNSServiceErr_ServiceNotRunning;
    if (unanswered)
        publisher_.daemon_answered(made_number_, false);
    schedule_retry();
    RV_LOG(unanswered ? rivlet::log::debug : rivlet::log::error,
           "the registration of printer '%s' failed (%d); trying again in %llu ms", name.c_str(), status,
           static_cast<unsigned long long>(retry_delay_));
}

void local_area_bonjour::node::schedule_retry() {
    const std::uint64_t delay =
        retry_delay_ == 0 ? first_retry_ms : std::min(retry_delay_ * 2, last_retry_ms);
    withdraw();
    retry_delay_ = delay;
    const std::weak_ptr<node> weak = shared_from_this();
    const std::uint64_t generation = retry_generation_;
    rivlet::runloop::instance()->dispatch_after(delay, [weak, generation](void*) {
        const std::shared_ptr<node> self = weak.lock();
        if (!self || self->retry_generation_ != generation || self->registration)
            return;
        const int again = self->advertise();
        // A printer no longer to be advertised ends the retries; any other failure backs off further.
        if (again != kDNSServiceErr_NoError && again != kDNSServiceErr_BadState)
            self->retry_later(again);
    });
}

local_area_bonjour::local_area_bonjour(const tavrel::nomspace& row, const manager& owner,
                                       dns_sd::library& library)
    : publishing::nomspace(row.oid), manager_(owner), space_(tavrel::nomspace::find(row.oid)),
      library_(library) {}

local_area_bonjour::~local_area_bonjour() {
    // The nodes use the reader and the library: they go first.
    nodes.clear();
    // avahi-daemon drops a client's records only once it notices the client gone: a service started
    // again at once could find its printers' names still held, and rename them. Their ends are taken
    // to the daemon before the publisher goes (the registrations not yet published are skipped).
    if (!library_.settle(withdraw_bound_ms))
        RV_LOG(rivlet::log::warning, "avahi-daemon has not taken every printer's withdrawal");
}

bool local_area_bonjour::printer_txt_record(std::int64_t service_oid, std::string& record) const {
    const rivlet::smart_ref<printer> shared = manager_.printer_for_service(service_oid);
    if (!shared)
        return false;
    record.assign(reinterpret_cast<const char*>(shared->txt_record()), shared->txt_record_length());
    return true;
}

bool local_area_bonjour::selects(std::int64_t service_oid) const {
    return space_ && space_->selected_services.count(service_oid) != 0;
}

void local_area_bonjour::daemon_answered(std::uint64_t number, bool answered) {
    if (number < news_from_ || answered != daemon_missing_)
        return;
    news_from_ = number;
    daemon_missing_ = !answered;
    if (daemon_missing_)
        RV_LOG(rivlet::log::warning,
               "No Bonjour daemon (avahi-daemon) answers: printers are not advertised in \"local.\" until it "
               "runs; everything else keeps serving");
    else
        RV_LOG(rivlet::log::warning,
               "The Bonjour daemon (avahi-daemon) answers again: printers are advertised in \"local.\"");
}

void local_area_bonjour::service_was_updated(std::int64_t service_oid) {
    const rivlet::smart_ref<tavrel::printer> service = manager_.service_row(service_oid);
    std::shared_ptr<node>& found = nodes[service_oid];
    if (!found)
        found = std::make_shared<node>(*this, oid(), service_oid);
    // A changed service is registered afresh, with its current name and TXT record.
    found->withdraw();
    if (!service || !selects(service_oid) || !service->visible)
        return;
    const int status = found->advertise();
    if (status != kDNSServiceErr_NoError) {
        RV_LOG(rivlet::log::error, "unable to advertise (%d) printer '%s'\n", status,
               service->display_name.c_str());
        found->withdraw();
    }
}

void local_area_bonjour::service_was_deleted(std::int64_t service_oid) {
    nodes.erase(service_oid);
}

void local_area_bonjour::namespace_was_updated() {
    space_ = tavrel::nomspace::find(oid());
    for (const auto& entry : nodes) {
        node& each = *entry.second;
        if (!selects(each.service_oid)) {
            each.withdraw();
            continue;
        }
        // Registered already: advertising again would change nothing, and the rows need not be read.
        if (each.registration)
            continue;
        const rivlet::smart_ref<tavrel::printer> service = tavrel::printer::find(each.service_oid);
        if (!service) {
            each.withdraw();
            continue;
        }
        const int status = each.advertise();
        if (status != kDNSServiceErr_NoError) {
            RV_LOG(rivlet::log::error, "unable to advertise printer '%s': %d", service->display_name.c_str(),
                   status);
            each.withdraw();
        }
    }
}

void local_area_bonjour::mdnsresponder_was_changed(bool running) {
    if (!running) {
        // Registrations made before this are older news than the watcher's.
        daemon_answered(registrations_made_ + 1, false);
        // Withdrawn, and tried again as a dropped registration is: with the daemon back they return,
        // whether or not the watcher sees it (its pid file may be elsewhere).
        for (const auto& entry : nodes)
            if (entry.second->registration)
                entry.second->schedule_retry();
        return;
    }
    const std::uint64_t made = registrations_made_;
    for (const auto& entry : nodes)
        entry.second->advertise();
    // No registration will tell that the daemon answers: the watcher does.
    if (registrations_made_ == made)
        daemon_answered(registrations_made_ + 1, true);
}

} // namespace airprint
