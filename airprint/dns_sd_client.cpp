// Registrations over shared avahi-client clients behind the DNS-SD interface, the TXT record calls of
// the compatibility library loaded by name, and the cut of display names into instance names.
#include "dns_sd_client.h"

#include "Rivlet/RVLog.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <list>
#include <memory>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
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

// A registration: what was asked, the entry group that publishes it, and its waiting replies. The
// caller's thread only queues it and reads its replies; its entry group, client and name change on the
// poll's thread alone, which also frees it once the caller has let it go.
struct library::registration {
    connection* owner = nullptr;
    client_slot* home = nullptr; // the client its entry group belongs to; null before one is chosen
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
    // The name it holds in the connection's index of this computer's names; under the queue's lock.
    std::string held;
    // Its port and TXT record as given: avahi-daemon takes a second registration of a name whose
    // records are the same as those already published (another namespace of "local.", say) and
    // refuses only one whose records differ.
    std::string records;
    // Let go by the caller; under the queue's lock.
    bool released = false;

    std::mutex replies_lock;
    std::deque<reply> replies;
    // A semaphore eventfd, one count per waiting reply; made when the caller first asks for it, so a
    // registration whose replies are never read holds no descriptor.
    int event = -1;

    ~registration() {
        if (event >= 0)
            ::close(event);
        avahi_string_list_free(txt);
    }

    void post(DNSServiceErrorType error) {
        const std::lock_guard<std::mutex> hold(replies_lock);
        replies.push_back(reply{error, name});
        if (event >= 0)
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
// callback and every call to avahi-daemon. Each of those calls waits for the daemon's answer, so the
// caller's thread never makes one: it queues registrations and their ends, and the poll's thread takes
// them in order, a few at a time between its reads of the daemon's messages.
struct library::connection {
    // Operations taken per turn of the poll: the daemon's answers queue up behind the calls of a turn,
    // and a long turn lets them pile up.
    static constexpr std::size_t batch = 16;

    struct operation {
        registration* each;
        bool release; // false: publish it
    };

    AvahiThreadedPoll* poll = nullptr;
    int wake = -1; // readable while operations wait
    AvahiWatch* wake_watch = nullptr;
    std::atomic<unsigned> made{0};
    // Queued operations not yet done.
    std::atomic<std::size_t> waiting{0};

    // The poll's thread only (or after it stopped).
    std::list<client_slot> slots;
    // Taken from the queue and not yet released, published or not: the connection's end must find
    // every registration the caller still holds.
    std::set<registration*> live;

    std::mutex queue_lock;
    std::deque<operation> queue;
    std::condition_variable settled; // waiting fell to 0
    // The names this connection's registrations hold, by type, domain and name as Avahi compares them,
    // with how many hold each and their records: a second registration of a held name with other
    // records is refused at once, as avahi-daemon would refuse it; one with the same records is
    // taken, as the daemon takes it.
    struct holding {
        unsigned holders = 0;
        std::string records;
    };
    std::unordered_map<std::string, holding> held;

    connection() {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        poll = wake >= 0 ? avahi_threaded_poll_new() : nullptr;
        if (poll == nullptr)
            return;
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        wake_watch = api->watch_new(api, wake, AVAHI_WATCH_IN, &connection::take_queued, this);
        if (wake_watch == nullptr || avahi_threaded_poll_start(poll) < 0) {
            if (wake_watch != nullptr)
                api->watch_free(wake_watch);
            avahi_threaded_poll_free(poll);
            poll = nullptr;
        }
    }
    ~connection() {
        if (poll != nullptr) {
            avahi_threaded_poll_stop(poll);
            // What the caller let go is freed; what it still holds outlives the connection.
            for (const operation& each : queue) {
                if (each.release) {
                    live.erase(each.each);
                    delete each.each;
                } else {
                    each.each->owner = nullptr;
                }
            }
            for (registration* each : live) {
                each->group = nullptr;
                each->home = nullptr;
                each->owner = nullptr;
            }
            for (client_slot& slot : slots)
                if (slot.client != nullptr)
                    avahi_client_free(slot.client);
            const AvahiPoll* api = avahi_threaded_poll_get(poll);
            api->watch_free(wake_watch);
            avahi_threaded_poll_free(poll);
        }
        if (wake >= 0)
            ::close(wake);
    }

    // A key equal for names Avahi takes as equal (ASCII letters compare without case; the domain's
    // last dot is optional).
    static std::string key_of(const std::string& type, const std::string& domain, const std::string& name) {
        std::string place = domain.empty() ? "local" : domain;
        if (!place.empty() && place.back() == '.')
            place.pop_back();
        std::string key = type + '\0' + place + '\0' + name;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return key;
    }

    // Takes hold of the registration's name and queues its publication; false when the name is held.
    bool enqueue(registration* each) {
        const std::string key = key_of(each->type, each->domain, each->name);
        {
            const std::lock_guard<std::mutex> hold(queue_lock);
            holding& name = held[key];
            if (name.holders > 0 && name.records != each->records)
                return false;
            ++name.holders;
            name.records = each->records;
            each->held = key;
            queue.push_back(operation{each, false});
            ++waiting;
        }
        ::eventfd_write(wake, 1);
        return true;
    }

    // Lets go of the registration's name at once and queues its end behind what was queued before.
    void release(registration* each) {
        {
            const std::lock_guard<std::mutex> hold(queue_lock);
            drop_hold(*each);
            each->released = true;
            queue.push_back(operation{each, true});
            ++waiting;
        }
        ::eventfd_write(wake, 1);
    }

    // Under the queue's lock.
    void drop_hold(registration& each) {
        if (each.held.empty())
            return;
        const auto found = held.find(each.held);
        if (found != held.end() && --found->second.holders == 0)
            held.erase(found);
        each.held.clear();
    }

    // Avahi renamed the registration: its index entry follows.
    void rename(registration& each, const std::string& name) {
        const std::lock_guard<std::mutex> hold(queue_lock);
        each.name = name;
        if (each.released)
            return;
        drop_hold(each);
        each.held = key_of(each.type, each.domain, name);
        holding& renamed = held[each.held];
        ++renamed.holders;
        renamed.records = each.records;
    }

    bool released(registration& each) {
        const std::lock_guard<std::mutex> hold(queue_lock);
        return each.released;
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

    // The poll's thread: a few queued operations, then back to the daemon's messages, coming back
    // while more wait.
    static void take_queued(AvahiWatch*, int, AvahiWatchEvent, void* context) {
        auto& self = *static_cast<connection*>(context);
        eventfd_t count = 0;
        ::eventfd_read(self.wake, &count);
        for (std::size_t taken = 0; taken < batch; ++taken) {
            operation next{};
            {
                const std::lock_guard<std::mutex> hold(self.queue_lock);
                if (self.queue.empty())
                    return;
                next = self.queue.front();
                self.queue.pop_front();
            }
            if (next.release)
                self.end(next.each);
            else
                self.start(*next.each);
            const std::lock_guard<std::mutex> hold(self.queue_lock);
            if (--self.waiting == 0)
                self.settled.notify_all();
        }
        const std::lock_guard<std::mutex> hold(self.queue_lock);
        if (!self.queue.empty())
            ::eventfd_write(self.wake, 1);
    }

    // Publishes a queued registration, or tells its caller why not.
    void start(registration& each) {
        // Let go before it was published: nothing to publish.
        if (released(each))
            return;
        live.insert(&each);
        client_slot* slot = slot_with_room();
        if (slot == nullptr) {
            each.post(status_of(AVAHI_ERR_NO_DAEMON));
            return;
        }
        each.home = slot;
        ++slot->registrations;
        // Otherwise published once the daemon runs.
        if (avahi_client_get_state(slot->client) != AVAHI_CLIENT_S_RUNNING)
            return;
        const int result = publish(each);
        if (result < 0)
            fail(each, status_of(result));
    }

    // The registration cannot be published: its caller hears why, and it is never published later
    // behind the caller's back (the caller registers again, or lets it go).
    void fail(registration& each, DNSServiceErrorType status) {
        if (each.home != nullptr)
            --each.home->registrations;
        each.home = nullptr;
        each.post(status);
    }

    // Withdraws a registration its caller let go, and frees it.
    void end(registration* each) {
        live.erase(each);
        if (each->group != nullptr)
            avahi_entry_group_free(each->group);
        if (each->home != nullptr)
            --each->home->registrations;
        delete each;
    }

    // A client with room for one more registration, made when none has room; null when avahi-daemon
    // does not answer. Clients the daemon dropped are freed first, with their entry groups.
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

    // Publishes the registration in a new entry group of its client; an Avahi error code.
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
        // Registrations taken while the daemon was still establishing its host name.
        for (registration* each : self.live) {
            if (each->home != slot || each->group != nullptr || self.released(*each))
                continue;
            const int result = publish(*each);
            if (result < 0)
                self.fail(*each, status_of(result));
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
                each->owner->rename(*each, next);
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
    return connection_ == nullptr ? 0 : connection_->made.load();
}

std::size_t library::waiting() const {
    return connection_ == nullptr ? 0 : connection_->waiting.load();
}

bool library::settle(std::uint64_t bound_ms) {
    if (connection_ == nullptr || connection_->poll == nullptr)
        return true;
    std::unique_lock<std::mutex> hold(connection_->queue_lock);
    return connection_->settled.wait_for(hold, std::chrono::milliseconds(bound_ms),
                                         [this] { return connection_->waiting == 0; });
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
    made->records.assign(reinterpret_cast<const char*>(&port), sizeof port);
    if (txt_length > 0)
        made->records.append(static_cast<const char*>(txt_record), txt_length);
    made->callback = callback;
    made->context = context;
    // What avahi-daemon would refuse is refused here, before anything is queued.
    bool valid = avahi_is_valid_service_name(made->name.c_str()) &&
                 avahi_is_valid_service_type_strict(made->type.c_str()) &&
                 (made->domain.empty() || avahi_is_valid_domain_name(made->domain.c_str()));
    for (const std::string& subtype : made->subtypes)
        valid = valid && avahi_is_valid_service_subtype(subtype.c_str());
    if (!valid)
        return kDNSServiceErr_BadParam;
    // Taken by another registration of this computer: refused at once, so the caller's next free name
    // follows without a round trip.
    if (!connection_->enqueue(made.get()))
        return kDNSServiceErr_NameConflict;
    *reference = reinterpret_cast<DNSServiceRef>(made.release());
    return kDNSServiceErr_NoError;
}

void library::DNSServiceRefDeallocate(DNSServiceRef reference) {
    auto* gone = reinterpret_cast<registration*>(reference);
    if (gone == nullptr)
        return;
    // The poll's thread withdraws it after what was queued before, then frees it.
    if (gone->owner != nullptr)
        gone->owner->release(gone);
    else
        delete gone;
}

int library::DNSServiceRefSockFD(DNSServiceRef reference) {
    auto* asked = reinterpret_cast<registration*>(reference);
    if (asked == nullptr)
        return -1;
    const std::lock_guard<std::mutex> hold(asked->replies_lock);
    if (asked->event < 0)
        asked->event = ::eventfd(static_cast<unsigned>(asked->replies.size()),
                                 EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    return asked->event;
}

DNSServiceErrorType library::DNSServiceProcessResult(DNSServiceRef reference) {
    auto* asked = reinterpret_cast<registration*>(reference);
    if (!handle_)
        return kDNSServiceErr_ServiceNotRunning;
    if (asked == nullptr)
        return kDNSServiceErr_BadReference;
    reply delivered;
    {
        const std::lock_guard<std::mutex> hold(asked->replies_lock);
        eventfd_t taken = 0;
        if (asked->event >= 0 && ::eventfd_read(asked->event, &taken) != 0)
            return kDNSServiceErr_NoError;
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
