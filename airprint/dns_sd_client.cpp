// Registrations over shared avahi-client clients behind the DNS-SD interface, the TXT record calls of
// the compatibility library loaded by name, and the cut of display names into instance names.
#include "dns_sd_client.h"

#include "Rivlet/RVLog.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <list>
#include <memory>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace airprint {
namespace dns_sd {

namespace {

// text cut to at most limit bytes, backing off to the start of a UTF-8 sequence it would split.
std::string cut_utf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string instance_name(const std::string& text) {
    return cut_utf8(text, max_instance_name);
}

std::string numbered_name(const std::string& base, unsigned number) {
    if (number <= 1)
        return instance_name(base);
    const std::string suffix = " (" + std::to_string(number) + ")";
    return cut_utf8(base, max_instance_name - suffix.size()) + suffix;
}

// One reply of a registration, waiting to be delivered on the caller's thread.
struct reply {
    DNSServiceErrorType error;
    std::string name;
};

// A registration: what was asked, the entry group that publishes it, and its waiting replies. Its
// entry group and client change only under the poll's lock.
struct library::registration {
    connection* owner = nullptr;
    client_slot* home = nullptr; // the client its entry group belongs to; null before one is chosen
    int event = -1;              // a semaphore eventfd: one count per waiting reply
    std::string name;
    std::string type;
    std::string regtype; // as the caller gave it, for the reply
    std::string domain;
    std::vector<std::string> subtypes;
    std::uint16_t port = 0; // host order
    AvahiStringList* txt = nullptr;
    DNSServiceRegisterReply callback = nullptr;
    void* context = nullptr;
    AvahiEntryGroup* group = nullptr;

    std::mutex replies_lock;
    std::deque<reply> replies;

    void post(DNSServiceErrorType error) {
        {
            const std::lock_guard<std::mutex> hold(replies_lock);
            replies.push_back(reply{error, name});
        }
        ::eventfd_write(event, 1);
    }

    const char* domain_or_null() const { return domain.empty() ? nullptr : domain.c_str(); }

    // Adds the service and its subtypes to group and commits it; an Avahi error code.
    int add_to(AvahiEntryGroup* target) const {
        int result = avahi_entry_group_add_service_strlst(target, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                          type.c_str(), domain_or_null(), nullptr, port, txt);
        for (std::size_t i = 0; result >= 0 && i < subtypes.size(); ++i)
            result = avahi_entry_group_add_service_subtype(
                target, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name.c_str(),
                type.c_str(), domain_or_null(), subtypes[i].c_str());
        if (result >= 0)
            result = avahi_entry_group_commit(target);
        return result;
    }
};

// One client of the connection. avahi-daemon gives a client at most 1024 objects, so a client takes
// at most max_registrations of them and the next client takes the rest.
struct library::client_slot {
    static constexpr std::size_t max_registrations = 512;

    connection* owner = nullptr;
    AvahiClient* client = nullptr;
    bool dropped = false; // avahi-daemon went away: the client is replaced on the next registration
    std::size_t registrations = 0;
};

// The connection to avahi-daemon: its clients on one threaded poll, whose thread runs every Avahi
// callback with the poll's lock held. Calls from other threads take that lock.
struct library::connection {
    AvahiThreadedPoll* poll = nullptr;
    std::list<client_slot> slots;
    unsigned made = 0;
    std::set<registration*> live;

    struct locked {
        explicit locked(connection& held) : poll(held.poll) { avahi_threaded_poll_lock(poll); }
        ~locked() { avahi_threaded_poll_unlock(poll); }
        locked(const locked&) = delete;
        locked& operator=(const locked&) = delete;
        AvahiThreadedPoll* poll;
    };

    connection() {
        poll = avahi_threaded_poll_new();
        if (poll != nullptr && avahi_threaded_poll_start(poll) < 0) {
            avahi_threaded_poll_free(poll);
            poll = nullptr;
        }
    }
    ~connection() {
        if (poll == nullptr)
            return;
        avahi_threaded_poll_stop(poll);
        for (registration* each : live) {
            each->group = nullptr;
            each->home = nullptr;
            each->owner = nullptr;
        }
        for (client_slot& slot : slots)
            if (slot.client != nullptr)
                avahi_client_free(slot.client);
        avahi_threaded_poll_free(poll);
    }

    static DNSServiceErrorType status_of(int avahi_error) {
        if (avahi_error == AVAHI_ERR_COLLISION)
            return kDNSServiceErr_NameConflict;
        if (avahi_error == AVAHI_ERR_INVALID_SERVICE_NAME || avahi_error == AVAHI_ERR_INVALID_SERVICE_TYPE ||
            avahi_error == AVAHI_ERR_INVALID_DOMAIN_NAME || avahi_error == AVAHI_ERR_INVALID_PORT ||
            avahi_error == AVAHI_ERR_INVALID_SERVICE_SUBTYPE)
            return kDNSServiceErr_BadParam;
        return kDNSServiceErr_Unknown;
    }

    // A client with room for one more registration, made when none has room; null when avahi-daemon
    // does not answer. Clients the daemon dropped are freed first, with their entry groups. Under the
    // lock.
    client_slot* slot_with_room() {
        for (auto slot = slots.begin(); slot != slots.end();) {
            if (!slot->dropped) {
                ++slot;
                continue;
            }
            for (registration* each : live)
                if (each->home == &*slot) {
                    each->group = nullptr;
                    each->home = nullptr;
                }
            avahi_client_free(slot->client);
            slot = slots.erase(slot);
        }
        for (client_slot& slot : slots)
            if (slot.registrations < client_slot::max_registrations)
                return &slot;
        client_slot& added = slots.emplace_back();
        added.owner = this;
        int error = 0;
        added.client = avahi_client_new(avahi_threaded_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                        &connection::client_changed, &added, &error);
        if (added.client == nullptr) {
            slots.pop_back();
            return nullptr;
        }
        ++made;
        return &added;
    }

    // Publishes the registration in a new entry group of its client; an Avahi error code. Under the
    // lock.
    static int publish(registration& each) {
        AvahiClient* client = each.home->client;
        AvahiEntryGroup* group = avahi_entry_group_new(client, &connection::group_changed, &each);
        if (group == nullptr)
            return avahi_client_errno(client);
        const int result = each.add_to(group);
        if (result < 0) {
            avahi_entry_group_free(group);
            return result;
        }
        each.group = group;
        return AVAHI_OK;
    }

    static void client_changed(AvahiClient*, AvahiClientState state, void* context) {
        auto* slot = static_cast<client_slot*>(context);
        connection& self = *slot->owner;
        if (state == AVAHI_CLIENT_FAILURE) {
            slot->dropped = true;
            for (registration* each : self.live)
                if (each->home == slot)
                    each->post(kDNSServiceErr_Unknown);
            return;
        }
        // Also called inside avahi_client_new, before the slot holds its client.
        if (state != AVAHI_CLIENT_S_RUNNING || slot->client == nullptr)
            return;
        // Registrations made while the daemon was still establishing its host name.
        for (registration* each : self.live) {
            if (each->home != slot || each->group != nullptr)
                continue;
            const int result = publish(*each);
            if (result < 0)
                each->post(status_of(result));
        }
    }

    static void group_changed(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* each = static_cast<registration*>(context);
        if (each->group != nullptr && each->group != group)
            return;
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            each->post(kDNSServiceErr_NoError);
            return;
        }
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another host holds the name: Avahi's next alternative, as Bonjour renames.
            char* next = avahi_alternative_service_name(each->name.c_str());
            if (next != nullptr) {
                each->name = next;
                avahi_free(next);
            }
            avahi_entry_group_reset(group);
            const int result = each->add_to(group);
            if (result < 0)
                each->post(status_of(result));
            return;
        }
        if (state == AVAHI_ENTRY_GROUP_FAILURE)
            each->post(kDNSServiceErr_Unknown);
    }
};

library::library(const char* file_name) {
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    handle_ = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        RV_LOG(rivlet::log::warning, "unable to load %s: %s", file_name, ::dlerror());
}

library::~library() {
    delete connection_;
    if (handle_)
        ::dlclose(handle_);
}

library& library::instance() {
    // Kept loaded until the process ends: publishers that static destruction tears down still withdraw
    // their registrations through it.
    static library* const process_library = new library(library_name);
    return *process_library;
}

void* library::resolve(entry_point& entry) {
    const std::lock_guard<std::mutex> hold(lookups_);
    if (!entry.looked_up) {
        entry.looked_up = true;
        if (handle_)
            entry.address = ::dlsym(handle_, entry.name);
        if (handle_ && !entry.address)
            RV_LOG(rivlet::log::warning, "the DNS-SD library has no %s", entry.name);
    }
    return entry.address;
}

unsigned library::clients_made() const {
    if (connection_ == nullptr)
        return 0;
    const connection::locked hold(*connection_);
    return connection_->made;
}

DNSServiceErrorType library::DNSServiceRegister(DNSServiceRef* reference, DNSServiceFlags, std::uint32_t,
                                                const char* name, const char* regtype, const char* domain,
                                                const char* host, std::uint16_t port,
                                                std::uint16_t txt_length, const void* txt_record,
                                                DNSServiceRegisterReply callback, void* context) {
    if (!handle_)
        return kDNSServiceErr_ServiceNotRunning;
    if (reference == nullptr || name == nullptr || regtype == nullptr || host != nullptr)
        return kDNSServiceErr_BadParam;
    {
        const std::lock_guard<std::mutex> hold(lookups_);
        if (connection_ == nullptr)
            connection_ = new connection();
    }
    if (connection_->poll == nullptr)
        return kDNSServiceErr_Unknown;

    auto made = std::make_unique<registration>();
    made->owner = connection_;
    made->name = name;
    made->regtype = regtype;
    // "_ipp._tcp,_universal": the type, then its subtypes.
    const std::string types = regtype;
    std::size_t comma = types.find(',');
    made->type = types.substr(0, comma);
    while (comma != std::string::npos) {
        const std::size_t next = types.find(',', comma + 1);
        const std::string subtype =
            types.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        if (!subtype.empty())
            made->subtypes.push_back(subtype + "._sub." + made->type);
        comma = next;
    }
    made->domain = domain != nullptr ? domain : "";
    made->port = ntohs(port);
    if (txt_length > 0 && avahi_string_list_parse(txt_record, txt_length, &made->txt) < 0)
        return kDNSServiceErr_BadParam;
    made->callback = callback;
    made->context = context;
    made->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (made->event < 0) {
        avahi_string_list_free(made->txt);
        return kDNSServiceErr_NoMemory;
    }

    const connection::locked hold(*connection_);
    client_slot* slot = connection_->slot_with_room();
    int result = AVAHI_OK;
    if (slot == nullptr) {
        result = AVAHI_ERR_NO_DAEMON;
    } else {
        made->home = slot;
        // Otherwise published once the daemon runs.
        if (avahi_client_get_state(slot->client) == AVAHI_CLIENT_S_RUNNING)
            result = connection::publish(*made);
    }
    if (result < 0) {
        ::close(made->event);
        avahi_string_list_free(made->txt);
        return connection::status_of(result);
    }
    ++slot->registrations;
    connection_->live.insert(made.get());
    *reference = reinterpret_cast<DNSServiceRef>(made.release());
    return kDNSServiceErr_NoError;
}

void library::DNSServiceRefDeallocate(DNSServiceRef reference) {
    auto* gone = reinterpret_cast<registration*>(reference);
    if (gone == nullptr)
        return;
    if (gone->owner != nullptr) {
        const connection::locked hold(*gone->owner);
        gone->owner->live.erase(gone);
        if (gone->group != nullptr)
            avahi_entry_group_free(gone->group);
        if (gone->home != nullptr)
            --gone->home->registrations;
    }
    ::close(gone->event);
    avahi_string_list_free(gone->txt);
    delete gone;
}

int library::DNSServiceRefSockFD(DNSServiceRef reference) {
    const auto* asked = reinterpret_cast<const registration*>(reference);
    return asked != nullptr ? asked->event : -1;
}

DNSServiceErrorType library::DNSServiceProcessResult(DNSServiceRef reference) {
    auto* asked = reinterpret_cast<registration*>(reference);
    if (!handle_)
        return kDNSServiceErr_ServiceNotRunning;
    if (asked == nullptr)
        return kDNSServiceErr_BadReference;
    eventfd_t taken = 0;
    if (::eventfd_read(asked->event, &taken) != 0)
        return kDNSServiceErr_NoError;
    reply delivered;
    {
        const std::lock_guard<std::mutex> hold(asked->replies_lock);
        if (asked->replies.empty())
            return kDNSServiceErr_NoError;
        delivered = std::move(asked->replies.front());
        asked->replies.pop_front();
    }
    if (asked->callback != nullptr)
        asked->callback(reference, 0, delivered.error, delivered.name.c_str(), asked->regtype.c_str(),
                        asked->domain.c_str(), asked->context);
    return kDNSServiceErr_NoError;
}

void library::TXTRecordCreate(TXTRecordRef* record, std::uint16_t buffer_length, void* buffer) {
    using function = decltype(&::TXTRecordCreate);
    if (const auto call = reinterpret_cast<function>(resolve(txt_create_)))
        call(record, buffer_length, buffer);
}

DNSServiceErrorType library::TXTRecordSetValue(TXTRecordRef* record, const char* key,
                                               std::uint8_t value_length, const void* value) {
    using function = decltype(&::TXTRecordSetValue);
    const auto call = reinterpret_cast<function>(resolve(txt_set_value_));
    return call ? call(record, key, value_length, value) : kDNSServiceErr_ServiceNotRunning;
}

std::uint16_t library::TXTRecordGetLength(const TXTRecordRef* record) {
    using function = decltype(&::TXTRecordGetLength);
    const auto call = reinterpret_cast<function>(resolve(txt_get_length_));
    return call ? call(record) : 0;
}

void library::TXTRecordDeallocate(TXTRecordRef* record) {
    using function = decltype(&::TXTRecordDeallocate);
    if (const auto call = reinterpret_cast<function>(resolve(txt_deallocate_)))
        call(record);
}

} // namespace dns_sd
} // namespace airprint
