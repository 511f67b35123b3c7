// Sources and their adapter chains: chain order and ownership, close observers, the input queue
// over a scripted socket, and connecting to URIs over real sockets: the adapters chosen by scheme,
// falling through the addresses of a name, and no descriptor left behind by failed connects.
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSink.h"
#include "Rivlet/RVSocket.h"
#include "Rivlet/RVSource.h"
#include "Rivlet/RVTLS.h"
#include "Rivlet/RVWebSocket.h"

#include "support/loopback_peers.h"
#include "support/temp_folder.h"
#include "winapi/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::source;

// A source whose socket is a script: each read takes the next text ("" is the end of the stream),
// each write is recorded.
class script_source : public source {
public:
    // The optional destroyed pointer is set to true by the destructor, so a test can see when the
    // source's own reference is finally dropped after a close.
    explicit script_source(std::vector<std::string> script, bool* destroyed = nullptr)
        : reads(std::move(script)), destroyed_flag(destroyed) {}
    ~script_source() override {
        if (destroyed_flag != nullptr)
            *destroyed_flag = true;
    }

    bool is_open() const override { return !is_closed(); }
    // Every connect fails at once with -1 and no endpoint, because a scripted source never reaches
    // a real address.
    void start_connect(const smart_ref<rivlet::endpoint>&, connect_completion completion) override {
        completion(-1, nullptr);
    }
    // Each send is recorded and completed with 0 before start_send returns, so a caller's
    // completion has already run when send returns.
    void start_send(const unsigned char* data, std::size_t length, send_completion completion) override {
        written.emplace_back(reinterpret_cast<const char*>(data), length);
        completion(0);
    }
    // Each call counts as one socket read. Once the script runs out, the empty string is returned,
    // the same as a "" entry: the end of the stream.
    void start_recv(read_completion completion) override {
        ++socket_reads;
        // reads_taken advances only while script entries remain, so reading past the end keeps
        // yielding the end of the stream.
        const std::string next = reads_taken < reads.size() ? reads[reads_taken++] : std::string();
        completion(0, reinterpret_cast<const unsigned char*>(next.data()), next.size());
    }

    std::vector<std::string> reads;
    std::size_t reads_taken = 0;
    // Counts start_recv calls, which lets a test tell a read answered from the source's queue from
    // one that went to the socket.
    int socket_reads = 0;
    std::vector<std::string> written;
    bool* destroyed_flag;
};

// Puts its tag before every outgoing message; counts its deletion.
class tag_adapter : public source::adapter {
public:
    // The counter belongs to the test. The destructor increments it, so the test can count the
    // adapters that the source deletes when it closes.
    tag_adapter(char tag_char, int* deleted) : tag(tag_char), deletions(deleted) {}
    ~tag_adapter() override { ++*deletions; }
    // Prepends this adapter's tag and hands the result to the next link. With A added first and B
    // second, B is the head: "xyz" becomes "Bxyz" at B and then "ABxyz" at A.
    void send(const unsigned char* data, std::size_t length, send_completion completion) override {
        std::string tagged = tag + std::string(reinterpret_cast<const char*>(data), length);
        next->send(reinterpret_cast<const unsigned char*>(tagged.data()), tagged.size(),
                   std::move(completion));
    }
    char tag;
    int* deletions;
};

// Decodes newline-terminated lines: each complete line is one chunk; a part line waits.
class line_adapter : public source::adapter {
public:
    // Asks the next link for bytes, then splits them into lines. Each complete line gets its own
    // completion with true. Every call ends with an empty completion with false, so a read that
    // holds no full line still finishes.
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override {
        next->recv(
            data, length,
            [this, completion](rivlet::status status, const unsigned char* bytes, std::size_t count, bool) {
                // A failing status from below is passed up unchanged, and buffered is left as it
                // was.
                if (status != 0) {
                    completion(status, nullptr, 0, false);
                    return;
                }
                // A chunk that starts with '!' is reported as status 7 with no data, which is how
                // the script produces an adapter error.
                if (count != 0 && bytes[0] == '!') {
                    completion(7, nullptr, 0, false); // a layer error
                    return;
                }
                // Appending to what earlier reads left behind joins a line split across reads:
                // "thr" followed by "ee\n" yields "three".
                buffered.append(reinterpret_cast<const char*>(bytes), count);
                std::size_t end;
                // Loops over every newline in the buffer. "one\ntwo\n" gives "one", then "two",
                // and leaves buffered empty.
                while ((end = buffered.find('\n')) != std::string::npos) {
                    const std::string line = buffered.substr(0, end);
                    // Erasing through end + 1 also drops the newline itself, so the next find
                    // starts on the following line.
                    buffered.erase(0, end + 1);
                    completion(0, reinterpret_cast<const unsigned char*>(line.data()), line.size(), true);
                }
                completion(0, nullptr, 0, false);
            });
    }
    // Persists across recv calls and holds the text after the last newline until more bytes
    // complete it.
    std::string buffered;
};

// The status starts at 99, which no completion in these tests gives, so a 99 still present shows
// that the callback never ran. calls counts how many times it ran.
struct read_result {
    int calls = 0;
    rivlet::status status = 99;
    std::string data;
};

// Issues one recv and returns without running the run loop. It therefore sees only the completions
// that the source delivers before recv returns, as the scripted source does.
read_result read_once(source& s) {
    read_result r;
    s.recv([&r](rivlet::status status, const unsigned char* data, unsigned long long length) {
        ++r.calls;
        r.status = status;
        r.data.assign(reinterpret_cast<const char*>(data), length);
    });
    return r;
}

class log_level_scope {
public:
    // Saves the current level and restores it on destruction. The test raises it to warning only
    // for the block whose stderr it captures.
    explicit log_level_scope(int level) : saved(rivlet::get_log_level()) { rivlet::log::set_level(level); }
    ~log_level_scope() { rivlet::log::set_level(saved); }
    int saved;
};

// A new source has a single link that is both head and tail. A null adapter is refused with a
// warning, real adapters go on at the head, the tail stays put, and close deletes the added links.
TEST(SourceChain, AddsAtTheHeadSendsThroughEveryLinkAndDeletesThemOnClose) {
    auto s = make_ref<script_source>(std::vector<std::string>{});
    ASSERT_NE(s->head(), nullptr);
    EXPECT_EQ(s->head(), s->tail());

    {
        log_level_scope level(rivlet::log::warning);
        ::testing::internal::CaptureStderr();
        // The null adapter is rejected with a log message, and the chain is unchanged, as the next
        // check of head and tail shows.
        s->add(nullptr);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("attempting to add a null adapter"),
                  std::string::npos);
    }
    EXPECT_EQ(s->head(), s->tail());

    int deletions = 0;
    // Before any add, the lone link is the one nearest the socket. It must remain the tail after
    // the adds.
    source::adapter* pass_through = s->tail();
    s->add(new tag_adapter('A', &deletions));
    s->add(new tag_adapter('B', &deletions));
    EXPECT_EQ(s->tail(), pass_through);
    // After the two adds the chain runs B, A, then the original link, linked both forwards through
    // next and backwards through previous.
    EXPECT_EQ(s->head()->next->next, pass_through);
    EXPECT_EQ(pass_through->previous, s->head()->next);

    int sent = 99;
    s->send(reinterpret_cast<const unsigned char*>("xyz"), 3, [&](rivlet::status status) { sent = status; });
    EXPECT_EQ(sent, 0);
    // The head (added last) transforms first; the link nearest the socket last.
    EXPECT_EQ(s->written, std::vector<std::string>{"ABxyz"});

    // close(false) deletes both tag adapters, so deletions reaches 2, and it leaves neither a head
    // nor a tail.
    s->close(false);
    EXPECT_EQ(deletions, 2);
    EXPECT_EQ(s->head(), nullptr);
    EXPECT_EQ(s->tail(), nullptr);

    // A closed source answers -1 without touching its socket.
    int after_close = 99;
    s->send(reinterpret_cast<const unsigned char*>("x"), 1,
            [&](rivlet::status status) { after_close = status; });
    EXPECT_EQ(after_close, -1);
    // The read after close completes once with -1. socket_reads stays 0 and written keeps its
    // single earlier entry, which shows that neither call reached the script.
    const read_result r = read_once(*s);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(s->socket_reads, 0);
    EXPECT_EQ(s->written.size(), 1u);
    int from_null = 99;
    // send_from with a null adapter also answers -1.
    s->send_from(nullptr, reinterpret_cast<const unsigned char*>("x"), 1,
                 [&](rivlet::status status) { from_null = status; });
    EXPECT_EQ(from_null, -1);
}

// Dropping the last smart_ref does not destroy an open source. Only close(true) lets it go, and
// raw stays usable until then.
TEST(SourceChain, AnOpenSourceKeepsItselfAliveUntilClosed) {
    bool destroyed = false;
    source* raw = nullptr;
    {
        auto s = make_ref<script_source>(std::vector<std::string>{}, &destroyed);
        raw = s.get();
    }
    EXPECT_FALSE(destroyed);
    // raw is the only handle left. The object is still alive at this point because an open source
    // holds a reference to itself.
    raw->close(true);
    EXPECT_TRUE(destroyed);
}

// Runs once with close(false) and once with close(true). A null cookie pointer still registers
// observer 2, a released cookie removes observer 3, and the remaining observers run in
// registration order. The second close(true) runs nothing, so the first close already dropped
// them.
TEST(SourceObservers, RunOnceInOrderOnlyWhenNotified) {
    for (const bool notify : {false, true}) {
        auto s = make_ref<script_source>(std::vector<std::string>{});
        std::vector<int> calls;
        std::shared_ptr<rivlet::cookie> kept, released, late;
        s->add_observer(&kept, [&] { calls.push_back(1); });
        s->add_observer(nullptr, [&] { calls.push_back(2); });
        s->add_observer(&released, [&] { calls.push_back(3); });
        s->add_observer(&late, [&] { calls.push_back(4); });
        // Releasing the cookie before the close unregisters observer 3, which is why 3 is missing
        // from the expected calls.
        released.reset();
        s->close(notify);
        s->close(true);
        EXPECT_EQ(calls, notify ? std::vector<int>({1, 2, 4}) : std::vector<int>()) << notify;
        // The source no longer knows these cookies: releasing them touches nothing.
        EXPECT_FALSE(late->live);
        late.reset();
        kept.reset();
    }
}

// Traces the script: the first read returns "one" and queues "two". "thr" alone decodes to
// nothing, so the same read goes on to "ee\n" and gets "three" at socket_reads 3. "!" yields 7,
// and "" yields -2 with no data.
TEST(SourceReading, ChunksDecodedTogetherWaitInTheQueue) {
    auto s = make_ref<script_source>(std::vector<std::string>{"one\ntwo\n", "thr", "ee\n", "!", ""});
    s->add(new line_adapter());

    read_result r = read_once(*s);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.data, "one");
    EXPECT_EQ(s->socket_reads, 1);
    r = read_once(*s);
    EXPECT_EQ(r.data, "two");
    EXPECT_EQ(s->socket_reads, 1) << "the second chunk comes from the queue";
    // Half a line decodes to nothing: the same read goes back to the socket.
    r = read_once(*s);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, "three");
    EXPECT_EQ(s->socket_reads, 3);
    r = read_once(*s);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, 7) << "an adapter's error reaches the reader";
    r = read_once(*s);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, -2);
    EXPECT_TRUE(r.data.empty());
    s->close(false);
}

// Connecting over real sockets.

class SourceConnect : public ::testing::Test {
protected:
    // Both SetUp and TearDown install no proxy, so a proxy set by one test never reaches the next.
    void SetUp() override { rivlet::proxy::set_current(rivlet::proxy::none()); }
    void TearDown() override { rivlet::proxy::set_current(rivlet::proxy::none()); }

    // Builds a proxy from text parsed as a URI and makes it current. The cases table also passes
    // "" and an ftp URI.
    static void use_proxy(const std::string& text) {
        rivlet::proxy::set_current(make_ref<rivlet::proxy>(make_ref<rivlet::uri>(text)));
    }

    struct outcome {
        int calls = 0;
        rivlet::status status = 99;
        smart_ref<rivlet::endpoint> endpoint;
    };

    // Connects socket to text and waits for the one completion.
    static outcome connect(const smart_ref<rivlet::ip::tcp::socket>& socket, const std::string& text) {
        // inside is still true during the call, so a completion run synchronously from connect
        // fails the expectation. After the first completion, drain runs the loop further, so a
        // second completion would raise calls to 2.
        outcome result;
        bool inside = true;
        socket->connect(make_ref<rivlet::uri>(text),
                        [&](rivlet::status status, const smart_ref<rivlet::endpoint>& endpoint) {
                            EXPECT_FALSE(inside) << "the completion runs later";
                            ++result.calls;
                            result.status = status;
                            result.endpoint = endpoint;
                        });
        inside = false;
        EXPECT_TRUE(tavrel_test::run_until([&] { return result.calls > 0; }));
        tavrel_test::drain(); // a second completion would show here
        return result;
    }
};

// The proxy points at port 1, where nothing listens, so a connect that went through it would fail.
// The targets here are loopback, and status 0 shows they bypassed it.
TEST_F(SourceConnect, ConnectsDirectlyToLoopbackEvenWithAProxyAndEchoes) {
    const std::uint16_t port = tavrel_test::free_port();
    tavrel_test::program echo(tavrel_test::echo_server_arguments("127.0.0.1", port));
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port));
    use_proxy("http://127.0.0.1:1"); // nothing listens there: using it would fail

    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto socket = make_ref<rivlet::ip::tcp::socket>();
        const outcome connected = connect(socket, "http://" + host + ":" + std::to_string(port) + "/");
        ASSERT_EQ(connected.status, 0) << host;
        EXPECT_EQ(connected.calls, 1);
        // Head equal to tail means that no proxy or protocol adapter was added to the chain.
        EXPECT_EQ(socket->head(), socket->tail()) << "no proxy adapter for " << host;
        EXPECT_FALSE(socket->peer()) << "a socket this side opened has no peer";

        int sent = 99;
        std::string received;
        socket->send(reinterpret_cast<const unsigned char*>("hello"), 5, [&](rivlet::status s) { sent = s; });
        socket->recv([&](rivlet::status, const unsigned char* data, unsigned long long length) {
            received.assign(reinterpret_cast<const char*>(data), length);
        });
        // Waits for both the send completion and the echoed bytes, because the two can arrive in
        // either order.
        ASSERT_TRUE(tavrel_test::run_until([&] { return sent != 99 && !received.empty(); }));
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(received, "hello");
        socket->close(true);
    }
}

// A stream handed to a new reader while the old one's read still waits on the socket (an HTTP
// connection that read on for its peer's close, then switched to a WebSocket): the socket is read once,
// and what it brings goes to the new reader alone.
TEST_F(SourceConnect, ANewReaderTakesOverTheReadUnderWay) {
    const std::uint16_t port = tavrel_test::free_port();
    tavrel_test::program echo(tavrel_test::echo_server_arguments("127.0.0.1", port));
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", port));
    auto socket = make_ref<rivlet::ip::tcp::socket>();
    ASSERT_EQ(connect(socket, "http://127.0.0.1:" + std::to_string(port) + "/").status, 0);

    int old_reader_calls = 0;
    // Drain lets the first reader's read reach the socket and wait there before the second recv
    // replaces it.
    socket->recv([&](rivlet::status, const unsigned char*, unsigned long long) { ++old_reader_calls; });
    tavrel_test::drain();
    int new_reader_calls = 0;
    std::string received;
    socket->recv([&](rivlet::status, const unsigned char* data, unsigned long long length) {
        ++new_reader_calls;
        received.assign(reinterpret_cast<const char*>(data), length);
    });
    // The echo of this send is the only data the socket brings. It must go to the new reader
    // alone, and exactly once.
    socket->send(reinterpret_cast<const unsigned char*>("hello"), 5, [](rivlet::status) {});
    ASSERT_TRUE(tavrel_test::run_until([&] { return new_reader_calls > 0; }));
    tavrel_test::drain();
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(new_reader_calls, 1);
    EXPECT_EQ(old_reader_calls, 0);
    socket->close(true);
}

TEST_F(SourceConnect, TheSchemeChoosesTheAdapters) {
    // Each case names a proxy, a target and the kind of adapter expected at the head of the chain
    // after the connect attempt.
    enum kind { none, plain_http, http_tunnel, socks4, socks5, tls, websocket, websocket_over_tls };
    const struct {
        const char* proxy;
        const char* target;
        kind head;
    } cases[] = {
        {"http://127.0.0.1:1", "http://127.0.0.2:1/", plain_http},
        {"http://127.0.0.1:1", "HTTP://127.0.0.2:1/", none},
        {"http://127.0.0.1:1", "xmpp://127.0.0.2:1", http_tunnel},
        {"http://127.0.0.1:1", "http://LOCALHOST:1/", plain_http},
        {"http://127.0.0.1:1", "http://[::1]:1/", plain_http},
        {"http://127.0.0.1:1", "http://127.0.0.5:1/", plain_http},
        {"http://127.0.0.1:1", "ftp://127.0.0.2:1/", none},
        {"socks4://127.0.0.1:1", "http://127.0.0.2:1/", socks4},
        {"socks5://127.0.0.1:1", "xmpp://127.0.0.2:1", socks5},
        {"ftp://127.0.0.1:1", "http://127.0.0.2:1/", none},
        {"", "http://127.0.0.2:1/", none},
        // Secure schemes put TLS above the tunnel, WebSocket schemes framing above everything.
        {"http://127.0.0.1:1", "https://127.0.0.2:1/", tls},
        {"socks5://127.0.0.1:1", "xmpps://127.0.0.2:1", tls},
        {"http://127.0.0.1:1", "ws://127.0.0.1:1/jsonrpc", websocket},
        {"", "wss://127.0.0.1:1/jsonrpc", websocket_over_tls},
    };
    for (const auto& c : cases) {
        use_proxy(c.proxy);
        auto socket = make_ref<rivlet::ip::tcp::socket>();
        const outcome connected = connect(socket, c.target);
        EXPECT_EQ(connected.calls, 1) << c.target;
        // Port 1 has no listener, whether reached directly or through the proxy, so every case
        // fails. The chain built for the attempt is still inspected afterwards.
        EXPECT_NE(connected.status, 0) << c.target << ": nothing listens on port 1";
        source::adapter* head = socket->head();
        switch (c.head) {
        case none:
            EXPECT_EQ(head, socket->tail()) << c.proxy << " " << c.target;
            break;
        case tls:
            // For https through an http proxy, and for xmpps through socks5, TLS sits at the head
            // with the proxy adapter directly beneath it.
            ASSERT_NE(dynamic_cast<rivlet::tls_adapter*>(head), nullptr) << c.target;
            EXPECT_NE(dynamic_cast<rivlet::proxy_adapter*>(head->next), nullptr) << "TLS rides the tunnel";
            break;
        case websocket:
            ASSERT_NE(dynamic_cast<rivlet::ws_adapter*>(head), nullptr) << c.target;
            EXPECT_EQ(head->next, socket->tail()) << "127.0.0.1 bypasses the proxy";
            break;
        case websocket_over_tls:
            ASSERT_NE(dynamic_cast<rivlet::ws_adapter*>(head), nullptr) << c.target;
            EXPECT_NE(dynamic_cast<rivlet::tls_adapter*>(head->next), nullptr) << c.target;
            break;
        case plain_http:
        case http_tunnel: {
            // An http target through an http proxy gets a non-tunnelling http adapter. An xmpp
            // target through the same proxy gets a tunnelling one, and tunnel() tells the two
            // apart.
            auto* http = dynamic_cast<rivlet::http_adapter*>(head);
            ASSERT_NE(http, nullptr) << c.proxy << " " << c.target;
            EXPECT_EQ(http->tunnel(), c.head == http_tunnel) << c.target;
            break;
        }
        case socks4:
            EXPECT_NE(dynamic_cast<rivlet::socks4_adapter*>(head), nullptr) << c.target;
            break;
        case socks5:
            EXPECT_NE(dynamic_cast<rivlet::socks5_adapter*>(head), nullptr) << c.target;
            break;
        }
        socket->close(true);
    }
}

TEST_F(SourceConnect, FailedConnectsLeaveNoDescriptorOrSocketBehind) {
    // A free port that nothing listens on, so every connect to it is refused.
    const std::uint16_t refused = tavrel_test::free_port();
    // Warm up: the run loop's own descriptors and threads exist before counting.
    {
        auto socket = make_ref<rivlet::ip::tcp::socket>();
        connect(socket, "http://127.0.0.1:" + std::to_string(refused) + "/");
        socket->close(true);
    }
    const int descriptors = tavrel_test::open_descriptors();
    const std::size_t sockets = tavrel_test::tcp_sockets_of_this_process().size();

    for (int i = 0; i < 20; ++i) {
        auto socket = make_ref<rivlet::ip::tcp::socket>();
        const outcome connected = connect(socket, "http://127.0.0.1:" + std::to_string(refused) + "/");
        // A refused connect completes with -1, and the socket is already closed by the time the
        // completion runs.
        EXPECT_EQ(connected.status, -1);
        EXPECT_FALSE(socket->is_open()) << "the failed attempt's handle is closed at once";
        socket->close(true);
    }
    // A sink that processes nothing. Its process is never reached here, because every connect
    // fails first.
    struct never_processes : rivlet::sink {
        bool process(const unsigned char*, unsigned long long) override { return false; }
    };
    for (int i = 0; i < 20; ++i) {
        auto client = make_ref<never_processes>();
        int status = 99;
        client->connect(make_ref<rivlet::uri>("http://127.0.0.1:" + std::to_string(refused) + "/"),
                        [&](rivlet::status s) { status = s; });
        ASSERT_TRUE(tavrel_test::run_until([&] { return status != 99; }));
        EXPECT_EQ(status, -1);
        // A sink whose connect failed keeps no connection.
        EXPECT_FALSE(client->connection());
    }
    // Drain runs the loop further so that handles closed during the loops are released before the
    // counts are compared.
    tavrel_test::drain(); // let the closed handles' last turn pass
    EXPECT_EQ(tavrel_test::open_descriptors(), descriptors);
    EXPECT_EQ(tavrel_test::tcp_sockets_of_this_process().size(), sockets);
}

// Name resolution in a child with its own network and mount namespaces, where a hosts file of the
// test gives the names their addresses.
bool isolate(const tavrel_test::temp_folder& folder, const std::string& hosts) {
    // Gives the process new mount and network namespaces and makes every mount private, so the
    // bind mounts below stay within this process. Any failure returns false.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Brings up the loopback link in the new network namespace, since the addresses used below are
    // loopback addresses.
    if (std::system("ip link set lo up") != 0)
        return false;
    // nsswitch.conf sends host lookups to the hosts file only, and "multi on" in host.conf lets
    // one name map to several lines of that file.
    std::ofstream(folder / "nsswitch.conf") << "hosts: files\n";
    std::ofstream(folder / "hosts") << hosts;
    std::ofstream(folder / "host.conf") << "multi on\n";
    for (const char* name : {"nsswitch.conf", "hosts", "host.conf"}) {
        const std::string target = std::string("/etc/") + name;
        // A bind mount needs an existing target, so a missing /etc file is created empty first.
        if (::access(target.c_str(), F_OK) != 0)
            std::ofstream(target).close();
        if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

// Returns the addresses in the order the resolver gives them, and an empty list when resolution
// fails, because the status is ignored.
std::vector<std::string> addresses_of(const std::string& name) {
    std::vector<std::string> found;
    bool done = false;
    rivlet::ip::address::resolve(name, [&](rivlet::status, const rivlet::ip::address::list& list) {
        for (const auto& a : list)
            found.push_back(a->to_string());
        done = true;
    });
    tavrel_test::run_until([&] { return done; });
    return found;
}

struct child_outcome {
    int calls = 0;
    rivlet::status status = 99;
    std::string endpoint;
};

// Connects once, waits for the completion, then drains so that a second completion would raise
// calls. The endpoint is recorded as text, or "null" when none is given.
child_outcome connect_in_child(const std::string& text) {
    child_outcome result;
    auto socket = make_ref<rivlet::ip::tcp::socket>();
    socket->connect(make_ref<rivlet::uri>(text),
                    [&](rivlet::status status, const smart_ref<rivlet::endpoint>& endpoint) {
                        ++result.calls;
                        result.status = status;
                        result.endpoint = endpoint ? endpoint->to_string() : "null";
                    });
    tavrel_test::run_until([&] { return result.calls > 0; });
    tavrel_test::drain();
    socket->close(true);
    return result;
}

// Returns 0 when every step passes and a different code for each step that fails, so the child's
// exit status identifies the failed step.
int check_address_fall_through() {
    tavrel_test::temp_folder folder;
    if (!isolate(folder, "127.0.0.2 multi\n127.0.0.3 multi\n127.0.0.4 refusing\n127.0.0.5 refusing\n"))
        return 2;
    const std::vector<std::string> order = addresses_of("multi");
    if (order.size() != 2)
        return 3;
    // Only the address the resolver gives second answers.
    const std::uint16_t port = tavrel_test::free_port(order[1]);
    rivlet::ip::tcp::acceptor listener(
        make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>(order[1]), port), AF_INET);
    if (!listener.is_open())
        return 4;
    const child_outcome second = connect_in_child("http://multi:" + std::to_string(port) + "/");
    if (second.calls != 1 || second.status != 0 || second.endpoint != order[1] + ":" + std::to_string(port)) {
        std::fprintf(stderr, "fall-through: %d calls, status %d, %s\n", second.calls, second.status,
                     second.endpoint.c_str());
        return 5;
    }
    // Every address refuses: one completion, with the last attempt.
    const std::vector<std::string> refusing = addresses_of("refusing");
    // Both addresses refuse, so the result is a single completion with -1, and the endpoint names
    // refusing[1], the last address tried.
    const child_outcome none = connect_in_child("http://refusing:" + std::to_string(port) + "/");
    if (refusing.size() != 2 || none.calls != 1 || none.status != -1 ||
        none.endpoint != refusing[1] + ":" + std::to_string(port))
        return 6;
    // A name that does not resolve: the resolver's status and no endpoint; a sink never runs.
    const child_outcome unknown = connect_in_child("http://no-such-host.test/");
    // An unknown name completes once with the resolver's status and no endpoint.
    if (unknown.calls != 1 || unknown.status != static_cast<rivlet::status>(winapi::WSAHOST_NOT_FOUND) ||
        unknown.endpoint != "null")
        return 7;
    struct counting_sink : rivlet::sink {
        bool process(const unsigned char*, unsigned long long) override {
            ++processed;
            return true;
        }
        int processed = 0;
    };
    auto client = make_ref<counting_sink>();
    int status = 99;
    client->connect(make_ref<rivlet::uri>("http://no-such-host.test/"),
                    [&](rivlet::status s) { status = s; });
    tavrel_test::run_until([&] { return status != 99; });
    // A sink connecting to the same unknown name gets the same status, never has process called,
    // and keeps no connection.
    if (status != static_cast<rivlet::status>(winapi::WSAHOST_NOT_FOUND) || client->processed != 0 ||
        client->connection())
        return 8;
    return 0;
}

// Needs root to create namespaces. EXPECT_EXIT runs the check in a child process, so its
// namespaces and bind mounts never affect the rest of the test run. The threadsafe style starts
// that child fresh.
TEST(SourceConnectDeathTest, FallsThroughTheAddressesOfAName) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for its own namespaces";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::exit(check_address_fall_through()), ::testing::ExitedWithCode(0), "");
}

} // namespace
