// Sources and their adapter chains: the pass-through adapter, close observers, the input queue,
// connecting to a URI address by address, and sending and reading through the chain.
#include "Rivlet/RVSource.h"

#include "RVSource_adapters.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <typeinfo>

namespace rivlet {

namespace {

// Which adapters a scheme gets above the socket. Streams other than plain HTTP cannot be forwarded
// by an HTTP proxy request by request, so they go through a CONNECT tunnel.
struct scheme_chain {
    const char* scheme;
    bool tunnel;
    bool tls;
    bool websocket;
};

constexpr scheme_chain scheme_chains[] = {
    {"http", false, false, false}, {"xmpp", true, false, false}, {"ws", true, false, true},
    {"https", true, true, false},  {"xmpps", true, true, false}, {"wss", true, true, true},
};

const scheme_chain* chain_for(const std::string& scheme) {
    for (const scheme_chain& entry : scheme_chains)
        if (scheme == entry.scheme)
            return &entry;
    return nullptr;
}

std::atomic<std::uint32_t> stall_timeout_ms{source::default_send_stall_timeout_ms};
std::uint64_t largest_unsent = 0;

} // namespace

// The pass-through adapter.

source::adapter::~adapter() = default;

void source::adapter::connect(const smart_ref<rivlet::uri>& target, connect_completion completion) {
    ip::address::resolve(target->host, [target, completion = std::move(completion)](
                                           status result, const ip::address::list& addresses) {
        completion(result, target, addresses);
    });
}

void source::adapter::handshake(const smart_ref<rivlet::uri>&, const smart_ref<endpoint>&,
                                handshake_completion completion) {
    completion(0);
}

void source::adapter::send(const unsigned char* data, std::size_t length, send_completion completion) {
    completion(0, data, length);
}

void source::adapter::recv(const unsigned char* data, std::size_t length, recv_completion completion) {
    completion(0, data, length, false);
}

void source::adapter::recv_kept(recv_completion completion) {
    completion(0, nullptr, 0, false);
}

// The source.

source::source() {
    add(new adapter());
}

source::~source() {
    RV_LOG(log::debug, "%s", "");
    source::close(true);
}

void source::add(adapter* link) {
    if (link == nullptr) {
        RV_LOG(log::warning, "attempting to add a null adapter");
        return;
    }
    link->next = chain_head;
    link->previous = nullptr;
    if (chain_head != nullptr)
        chain_head->previous = link;
    chain_head = link;
    if (chain_tail == nullptr)
        chain_tail = link;
    link->owner = smart_ref<source>(this);
}

void source::close(bool notify) {
    if (closed)
        return;
    closed = true;
    reader = nullptr;
    // The list is taken whole: an observer may release cookies or close other sources meanwhile.
    std::vector<std::pair<cookie*, observer>> entries = std::move(observers);
    observers.clear();
    for (auto& entry : entries)
        if (entry.first != nullptr)
            entry.first->live = false;
    if (notify)
        for (auto& entry : entries)
            entry.second();
    drained = nullptr;
    if (stall_timer != nullptr) {
        runloop::instance()->cancel(stall_timer);
        stall_timer = nullptr;
    }
    if (chain_head == nullptr)
        return;
    // Deleting the last adapter lets go of the chain's last reference; the source may go with it.
    const smart_ref<source> self(this);
    adapter* link = chain_head;
    chain_head = nullptr;
    chain_tail = nullptr;
    while (link != nullptr) {
        adapter* below = link->next;
        delete link;
        link = below;
    }
    input.clear();
}

smart_ref<endpoint> source::peer() const {
    return nullptr;
}

void source::add_observer(std::shared_ptr<cookie>* registration, observer callback) {
    cookie* key = nullptr;
    if (registration != nullptr) {
        *registration = std::make_shared<cookie>([this](cookie* c) { remove_observer(c); });
        key = registration->get();
    }
    observers.emplace_back(key, std::move(callback));
}

void source::remove_observer(cookie* registration) {
    if (registration == nullptr || !registration->live)
        return;
    for (auto it = observers.begin(); it != observers.end(); ++it) {
        if (it->first == registration) {
            observers.erase(it);
            return;
        }
    }
}

void source::connect(const smart_ref<rivlet::uri>& target, connect_completion completion) {
    const smart_ref<source> self(this);
    auto fail_later = [completion](status result) {
        runloop::instance()->dispatch([completion, result] { completion(result, nullptr); });
    };
    if (!target || chain_head == nullptr) {
        fail_later(-1);
        return;
    }
    if (const scheme_chain* chain = chain_for(target->scheme)) {
        // The secure and WebSocket links are made first: a scheme whose links this build lacks fails
        // before anything is added, rather than going out unprotected.
        adapter* tls = chain->tls ? source_adapters::make_tls_client() : nullptr;
        adapter* websocket = chain->websocket ? source_adapters::make_websocket_client() : nullptr;
        if ((chain->tls && tls == nullptr) || (chain->websocket && websocket == nullptr)) {
            RV_LOG(log::error, "no %s adapter in this build for %s",
                   chain->tls && tls == nullptr ? "TLS" : "WebSocket", target->scheme.c_str());
            delete tls;
            delete websocket;
            fail_later(-1);
            return;
        }
        if (!proxy::current()->bypass(*target))
            add(proxy::make_adapter(chain->tunnel)); // a proxy of an unknown kind warns and goes direct
        if (tls != nullptr)
            add(tls);
        if (websocket != nullptr)
            add(websocket);
    }
    chain_head->connect(target, [self, completion](status result, const smart_ref<rivlet::uri>& resolved,
                                                   const ip::address::list& addresses) {
        if (result != 0) {
            completion(result, nullptr);
            return;
        }
        if (addresses.empty() || !resolved) {
            RV_LOG(log::error, "no address to connect to");
            completion(-1, nullptr);
            return;
        }
        self->connect_next(resolved, addresses, completion);
    });
}

void source::connect_next(smart_ref<rivlet::uri> resolved, ip::address::list addresses,
                          connect_completion completion) {
    if (closed) {
        completion(-1, nullptr);
        return;
    }
    const smart_ref<endpoint> remote =
        make_ref<ip::endpoint>(addresses.front(), static_cast<std::uint16_t>(resolved->port));
    const smart_ref<source> self(this);
    start_connect(remote,
                  [self, remote, resolved, addresses = std::move(addresses),
                   completion = std::move(completion)](status result, const smart_ref<endpoint>&) mutable {
                      if (result == 0) {
                          if (self->chain_head == nullptr) {
                              completion(-1, remote);
                              return;
                          }
                          self->chain_head->handshake(resolved, remote, [remote, completion](status shaken) {
                              completion(shaken, remote);
                          });
                          return;
                      }
                      if (addresses.size() > 1 && !self->closed) {
                          addresses.pop_front();
                          self->connect_next(resolved, std::move(addresses), std::move(completion));
                          return;
                      }
                      completion(result, remote);
                  });
}

void source::send(const unsigned char* data, std::size_t length, send_completion completion) {
    send_from(chain_head, data, length, std::move(completion));
}

void source::send_from(adapter* link, const unsigned char* data, std::size_t length,
                       send_completion completion) {
    if (link == nullptr) {
        completion(-1);
        return;
    }
    // The bare link every source starts with hands the bytes on unchanged: no detour through it.
    if (link == chain_tail && typeid(*link) == typeid(adapter)) {
        send_out(0, data, length, std::move(completion));
        return;
    }
    const smart_ref<source> self(this);
    link->send(data, length,
               [self, completion = std::move(completion)](status result, const unsigned char* output,
                                                          std::size_t output_length) mutable {
                   self->send_out(result, output, output_length, std::move(completion));
               });
}

void source::send_out(status result, const unsigned char* output, std::size_t output_length,
                      send_completion completion) {
    if (output_length == 0) {
        completion(result);
        return;
    }
    const smart_ref<source> self(this);
    const std::uint64_t taken_before = bytes_taken();
    // What the system takes at once is not copied: only the rest is kept until it goes (while sends
    // of this source wait, all of it, behind them). The send below completes either way.
    const std::size_t at_once = unsent == 0 ? send_now(output, output_length) : 0;
    auto buffer = std::make_shared<std::vector<unsigned char>>(output + at_once, output + output_length);
    output_started(output_length);
    start_send(buffer->data(), buffer->size(),
               [self, buffer, output_length, completion = std::move(completion)](status written) {
                   self->output_done(output_length);
                   completion(written);
                   // After the sender's completion, which may queue more.
                   if (self->drained && self->unsent <= self->drain_mark) {
                       const observer resume = std::move(self->drained);
                       self->drained = nullptr;
                       resume();
                   }
               });
    // Output the system took whole at once needs no watch: a timer per answer would cost every short
    // connection.
    if (unsent != 0 && bytes_taken() - taken_before < output_length)
        watch_send_stall();
}

void source::set_send_stall_timeout(std::uint32_t milliseconds) {
    stall_timeout_ms = milliseconds;
}

std::uint32_t source::send_stall_timeout() {
    return stall_timeout_ms;
}

std::uint64_t source::largest_unsent_output() {
    return largest_unsent;
}

void source::reset_largest_unsent_output() {
    largest_unsent = 0;
}

void source::when_drained(std::uint64_t low_mark, observer callback) {
    if (closed)
        return;
    drain_mark = low_mark;
    drained = std::move(callback);
}

void source::output_started(std::size_t length) {
    unsent += length;
    largest_unsent = std::max(largest_unsent, unsent);
}

void source::output_done(std::size_t length) {
    unsent -= std::min<std::uint64_t>(unsent, length);
    sent += length;
}

void source::watch_send_stall() {
    if (closed)
        return;
    const smart_ref<runloop> loop = runloop::instance();
    if (stall_timer == nullptr)
        stall_timer = loop->create_timer(0);
    auto* timer = static_cast<runloop::event*>(stall_timer);
    // A check already due looks at the progress made meanwhile.
    if (timer->scheduled)
        return;
    taken_at_check = bytes_taken();
    progress_at = runloop::clock();
    timer->interval = send_stall_timeout();
    // The timer is cancelled when the source closes, so this outlives it.
    loop->schedule(stall_timer, [this](void*) { check_send_stall(); });
}

void source::check_send_stall() {
    if (closed || unsent == 0)
        return;
    const std::int64_t now = runloop::clock();
    const std::uint64_t taken = bytes_taken();
    if (taken != taken_at_check) {
        taken_at_check = taken;
        progress_at = now;
    }
    const std::int64_t limit = send_stall_timeout();
    if (now - progress_at >= limit) {
        if (get_log_level() >= log::info) {
            const smart_ref<endpoint> from = peer();
            RV_LOG(log::info, "closing %s: %llu bytes not taken within %lld ms",
                   from ? from->to_string().c_str() : "a connection", static_cast<unsigned long long>(unsent),
                   static_cast<long long>(limit));
        }
        const smart_ref<source> self(this);
        close(true);
        return;
    }
    auto* timer = static_cast<runloop::event*>(stall_timer);
    timer->interval = static_cast<std::uint64_t>(std::max<std::int64_t>(progress_at + limit - now, 1));
    runloop::instance()->schedule(stall_timer, [this](void*) { check_send_stall(); });
}

void source::recv(read_completion completion) {
    // The newest reader is the stream's reader: one that asked before and still waits (a sink that
    // handed the stream over, a read ahead for its peer's close) hears nothing more.
    reader = nullptr;
    if (chain_head == nullptr) {
        completion(-1, nullptr, 0);
        return;
    }
    if (!input.empty()) {
        const std::vector<unsigned char> chunk = std::move(input.front());
        input.pop_front();
        completion(0, chunk.data(), chunk.size());
        return;
    }
    if (held_error != 0) {
        const status result = held_error;
        held_error = 0;
        completion(result, nullptr, 0);
        return;
    }
    if (unclaimed_end || !unclaimed.empty()) {
        // What a read brought while no reader waited goes to the next one.
        const std::vector<unsigned char> bytes = std::move(unclaimed);
        unclaimed.clear();
        unclaimed_end = false;
        deliver(std::move(completion), bytes.data(), bytes.size());
        return;
    }
    if (chain_head->keeps_input()) {
        const smart_ref<source> self(this);
        auto decoded_reader = std::make_shared<read_completion>(std::move(completion));
        chain_head->recv_kept([self, decoded_reader](status result, const unsigned char* chunk,
                                                     std::size_t chunk_length, bool more) {
            self->read_chain(result, chunk, chunk_length, more, decoded_reader);
        });
        return;
    }
    reader = std::move(completion);
    // The socket reads once at a time: a read under way serves the new reader.
    if (reading)
        return;
    reading = true;
    const smart_ref<source> self(this);
    start_recv([self](status, const unsigned char* data, unsigned long long length) {
        self->reading = false;
        read_completion waiting = std::move(self->reader);
        self->reader = nullptr;
        if (!waiting) {
            if (length == 0)
                self->unclaimed_end = true;
            else
                self->unclaimed.assign(data, data + length);
            return;
        }
        self->deliver(std::move(waiting), data, length);
    });
}

void source::deliver(read_completion completion, const unsigned char* data, unsigned long long length) {
    // An orderly close and a failed read look the same to the reader.
    if (length == 0) {
        completion(-2, nullptr, 0);
        return;
    }
    if (chain_head == nullptr) {
        completion(-1, nullptr, 0);
        return;
    }
    // The bare link hands the bytes on unchanged: they reach the reader without a copy, unless
    // chunks decoded earlier still wait before them.
    const adapter& head = *chain_head;
    if (chain_head == chain_tail && typeid(head) == typeid(adapter) && input.empty()) {
        completion(0, data, length);
        return;
    }
    const smart_ref<source> self(this);
    auto decoded_reader = std::make_shared<read_completion>(std::move(completion));
    chain_head->recv(data, static_cast<std::size_t>(length),
                     [self, decoded_reader](status result, const unsigned char* chunk,
                                            std::size_t chunk_length, bool more) {
                         self->read_chain(result, chunk, chunk_length, more, decoded_reader);
                     });
}

void source::receive_from(adapter* below, const unsigned char* data, std::size_t length) {
    if (closed || length == 0 || chain_head == nullptr)
        return;
    std::vector<std::vector<unsigned char>> decoded;
    if (below == chain_head) {
        decoded.emplace_back(data, data + length);
    } else {
        adapter* lowest = chain_head;
        while (lowest != nullptr && lowest->next != below)
            lowest = lowest->next;
        if (lowest == nullptr) {
            RV_LOG(log::error, "the adapter is not in the chain");
            return;
        }
        // A stand-in takes below's place for this one pass and puts it back before it hands the bytes
        // up, so that whatever the new adapters send on the way goes through the real chain.
        struct replay : adapter {
            adapter* above = nullptr;
            adapter* real = nullptr;
            void recv(const unsigned char* bytes, std::size_t count, recv_completion completion) override {
                above->next = real;
                completion(0, bytes, count, false);
            }
        } stand_in;
        stand_in.above = lowest;
        stand_in.real = below;
        lowest->next = &stand_in;
        const smart_ref<source> self(this);
        status failure = 0;
        chain_head->recv(
            data, length,
            [&decoded, &failure](status result, const unsigned char* chunk, std::size_t count, bool) {
                if (result != 0)
                    failure = result;
                else if (count != 0)
                    decoded.emplace_back(chunk, chunk + count);
            });
        if (closed)
            return;
        if (lowest->next == &stand_in)
            lowest->next = below;
        if (failure != 0) {
            RV_LOG(log::error, "decoding the bytes behind a protocol switch failed (%d)", failure);
            close(true);
            return;
        }
    }
    // They were read before anything still queued.
    input.insert(input.begin(), std::make_move_iterator(decoded.begin()),
                 std::make_move_iterator(decoded.end()));
}

void source::read_chain(status result, const unsigned char* data, std::size_t length, bool more,
                        const std::shared_ptr<read_completion>& reader) {
    if (result != 0) {
        // Chunks decoded before the error (messages before a close frame) still reach the reader.
        if (!input.empty()) {
            held_error = result;
            recv(std::move(*reader));
            return;
        }
        (*reader)(result, nullptr, 0);
        return;
    }
    if (length != 0)
        input.emplace_back(data, data + length);
    if (!more)
        recv(std::move(*reader));
}

} // namespace rivlet
