// The completion port over epoll, driven by the test's own waits: connects, accepts, sends and
// receives over loopback, failures as the Windows errors callers branch on, closing a socket or the
// port with operations outstanding, sends tried at once, lent receive buffers, handles in the same wait.
#include "winapi/iocp.h"
#include "winapi/synch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace winapi;

// One completion as next() hands it out; when none came, error is WAIT_TIMEOUT and overlapped
// stays null.
struct result {
    bool ok = false;
    std::uint32_t bytes = 0;
    std::uintptr_t key = 0;
    OVERLAPPED* overlapped = nullptr;
    error_code error = 0;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A driven port, waited on by the test itself.
class CompletionPort : public ::testing::Test {
protected:
    // The port comes from the member initializer, so a failed creation is caught here before any
    // test body runs.
    void SetUp() override { ASSERT_NE(port, nullptr); }
    void TearDown() override { close_io_completion_port(port); }

    // The next completion, waiting a few seconds at most; error WAIT_TIMEOUT when none came.
    result next(int turns = 100) {
        // Waits at most turns times, up to 100 ms each, and stops as soon as something is held;
        // entries with a null overlapped (signalled handles) are dropped.
        for (int turn = 0; turn < turns && waiting.empty(); ++turn) {
            OVERLAPPED_ENTRY entries[16];
            // Up to 16 entries come per wait; the extras stay in waiting, so completions arriving
            // together are handed out one per call in arrival order.
            const std::size_t count = get_queued_completion_status_ex(port, entries, 16, 100);
            for (std::size_t i = 0; i < count; ++i)
                if (entries[i].overlapped != nullptr)
                    waiting.push_back(entries[i]);
        }
        result r;
        if (waiting.empty()) {
            r.error = WAIT_TIMEOUT;
            return r;
        }
        const OVERLAPPED_ENTRY entry = waiting.front();
        // Taking from the front keeps the port's order, which the send-order checks rely on.
        waiting.erase(waiting.begin());
        // Success depends only on the error, so a zero-byte completion after the peer's close
        // still counts as ok.
        r.ok = entry.error == ERROR_SUCCESS;
        r.bytes = entry.bytes;
        r.key = entry.key;
        r.overlapped = entry.overlapped;
        r.error = entry.error;
        return r;
    }

    // A listening socket on a free loopback port, associated with key 1.
    associated_socket* listen_socket(std::uint16_t& chosen) {
        // Binding port 0 lets the system choose; getsockname then reads back the port it picked.
        SOCKET s = wsa_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(s, SOMAXCONN), 0);
        socklen_t length = sizeof address;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        chosen = ntohs(address.sin_port);
        // Key 1 marks the listening socket's completions.
        associated_socket* associated = associate_socket(port, s, 1);
        EXPECT_NE(associated, nullptr);
        return associated;
    }

    // A connected pair through connect_ex and accept_ex: client under key 2, server under key 3.
    void connected_pair(associated_socket*& client, associated_socket*& server) {
        std::uint16_t chosen = 0;
        associated_socket* listening = listen_socket(chosen);
        const SOCKET accepting = wsa_socket(AF_INET, SOCK_STREAM, 0);
        // The area holds the local and the remote address, each ACCEPT_ADDRESS_LENGTH long; a
        // receive length of 0 lets the accept complete without waiting for data.
        unsigned char area[2 * ACCEPT_ADDRESS_LENGTH];
        OVERLAPPED accepted, connected;
        // The accept is started before anyone connects, so it must pend: SOCKET_ERROR with
        // WSA_IO_PENDING means started, not failed.
        ASSERT_EQ(accept_ex(listening, accepting, area, 0, ACCEPT_ADDRESS_LENGTH, &accepted), SOCKET_ERROR);
        ASSERT_EQ(wsa_get_last_error(), WSA_IO_PENDING);

        const SOCKET connecting = wsa_socket(AF_INET, SOCK_STREAM, 0);
        client = associate_socket(port, connecting, 2);
        ASSERT_NE(client, nullptr);
        sockaddr_in target = loopback(chosen);
        const int started =
            connect_ex(client, reinterpret_cast<sockaddr*>(&target), sizeof target, &connected);
        // On loopback the connect may finish at once or pend; either way the loop below expects a
        // completion for it.
        ASSERT_TRUE(started == 0 || wsa_get_last_error() == WSA_IO_PENDING);

        // The accept's and the connect's completions may come in either order.
        for (int i = 0; i < 2; ++i) {
            result r = next();
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_TRUE(r.overlapped == &accepted || r.overlapped == &connected);
        }
        const sockaddr *local = nullptr, *remote = nullptr;
        socklen_t local_length = 0, remote_length = 0;
        // Splits the accept area into the listener's local address and the connecting client's
        // remote one.
        get_accept_ex_sockaddrs(area, 0, ACCEPT_ADDRESS_LENGTH, &local, &local_length, &remote,
                                &remote_length);
        ASSERT_EQ(local_length, sizeof(sockaddr_in));
        ASSERT_EQ(remote_length, sizeof(sockaddr_in));
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(local)->sin_port), chosen);
        sockaddr_in client_address{};
        socklen_t length = sizeof client_address;
        ::getsockname(connecting, reinterpret_cast<sockaddr*>(&client_address), &length);
        // Both ports are in network order, so they are compared without conversion.
        EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(remote)->sin_port, client_address.sin_port);
        // The listener is no longer needed once the accept has completed; the accepted socket is
        // associated only now, under key 3.
        EXPECT_EQ(closesocket(listening), 0);
        server = associate_socket(port, accepting, 3);
        ASSERT_NE(server, nullptr);
        // The raw number is kept so tests can reuse it or check that it was freed after
        // closesocket.
        server_number = accepting;
    }

    // Created before SetUp runs; a null port is caught there.
    completion_port* port = create_driven_completion_port();
    // Entries already taken from the port but not yet handed out by next().
    std::vector<OVERLAPPED_ENTRY> waiting;
    // Descriptor of the accepted socket, set by connected_pair.
    SOCKET server_number = INVALID_SOCKET;
};

// Two large sends on the client are drained by one receive re-armed 8 KiB at a time; the bytes
// must arrive whole and in posting order.
TEST_F(CompletionPort, SendsEveryByteInOrderAndReceivesThem) {
    associated_socket *client, *server;
    connected_pair(client, server);
    // Larger than the socket buffers, so the sends must wait for the reader; two queued sends keep
    // their order.
    std::vector<char> first(3 << 20), second(1 << 20);
    // Patterns with periods 251 and 241 differ, so swapped or misplaced chunks show up in the
    // final comparison.
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>(i % 251);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<char>(i % 241);
    OVERLAPPED sent_first, sent_second;
    // 3 MiB cannot go at once, so the first send pends.
    EXPECT_EQ(wsa_send(client, {static_cast<std::uint32_t>(first.size()), first.data()}, &sent_first),
              SOCKET_ERROR);
    EXPECT_EQ(wsa_get_last_error(), WSA_IO_PENDING);
    // The second send is queued behind the first.
    EXPECT_EQ(wsa_send(client, {static_cast<std::uint32_t>(second.size()), second.data()}, &sent_second),
              SOCKET_ERROR);

    // What the server must see: all of first, then all of second.
    std::vector<char> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<char> received;
    std::vector<char> buffer(8192);
    OVERLAPPED receiving;
    int sends_done = 0;
    // Each completed receive is copied out and re-armed until every expected byte has come.
    ASSERT_EQ(wsa_recv(server, {8192, buffer.data()}, &receiving), SOCKET_ERROR);
    // Runs until all bytes are in and both sends have completed, whichever finishes first.
    while (received.size() < expected.size() || sends_done < 2) {
        result r = next();
        ASSERT_TRUE(r.ok) << r.error;
        if (r.overlapped == &receiving) {
            ASSERT_GT(r.bytes, 0u);
            // Only the first r.bytes bytes of the buffer are valid.
            received.insert(received.end(), buffer.begin(), buffer.begin() + r.bytes);
            // No receive is re-armed after the last byte, so none is left outstanding when the
            // sockets close.
            if (received.size() < expected.size()) {
                ASSERT_EQ(wsa_recv(server, {8192, buffer.data()}, &receiving), SOCKET_ERROR);
            }
        } else {
            EXPECT_EQ(r.key, 2u);
            // Sends complete in the order they were posted: first before second.
            EXPECT_EQ(r.overlapped, sends_done == 0 ? &sent_first : &sent_second);
            // Each send completes with its whole length, never a part.
            EXPECT_EQ(r.bytes, sends_done == 0 ? first.size() : second.size());
            ++sends_done;
        }
    }
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(closesocket(client), 0);
    EXPECT_EQ(closesocket(server), 0);
}

// A receive outstanding when the peer closes completes successfully with 0 bytes under the
// server's key 3.
TEST_F(CompletionPort, PeerCloseCompletesReceiveWithZeroBytes) {
    associated_socket *client, *server;
    connected_pair(client, server);
    char buffer[16];
    OVERLAPPED receiving;
    // Armed before the close, so the end of the stream reaches an outstanding receive.
    ASSERT_EQ(wsa_recv(server, {sizeof buffer, buffer}, &receiving), SOCKET_ERROR);
    EXPECT_EQ(closesocket(client), 0);
    result r = next();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.overlapped, &receiving);
    EXPECT_EQ(r.key, 3u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(closesocket(server), 0);
}

// Binding port 0, reading the port back and closing leaves a port that was just free and has
// nobody listening.
TEST_F(CompletionPort, ConnectToARefusedPortFailsInItsCompletion) {
    // A port that was just free and has no listener.
    SOCKET probe = wsa_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);

    // Key 7 identifies this socket's completion below.
    associated_socket* client = associate_socket(port, wsa_socket(AF_INET, SOCK_STREAM, 0), 7);
    ASSERT_NE(client, nullptr);
    OVERLAPPED connecting;
    const int started =
        connect_ex(client, reinterpret_cast<sockaddr*>(&address), sizeof address, &connecting);
    // Refusal is never reported by the call itself; it comes later through the completion as
    // ERROR_CONNECTION_REFUSED.
    EXPECT_EQ(started, SOCKET_ERROR);
    EXPECT_EQ(wsa_get_last_error(), WSA_IO_PENDING);
    result r = next();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.overlapped, &connecting);
    EXPECT_EQ(r.key, 7u);
    EXPECT_EQ(r.error, ERROR_CONNECTION_REFUSED);
    EXPECT_EQ(closesocket(client), 0);
}

// Closing with a receive outstanding aborts it, and the old descriptor number is forgotten, so a
// file reusing it produces no completions.
TEST_F(CompletionPort, CloseAbortsOutstandingOperationsAndNeverTouchesTheNumberAgain) {
    associated_socket *client, *server;
    connected_pair(client, server);
    char buffer[16];
    OVERLAPPED receiving;
    ASSERT_EQ(wsa_recv(server, {sizeof buffer, buffer}, &receiving), SOCKET_ERROR);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The close itself aborts the outstanding receive with ERROR_OPERATION_ABORTED.
    EXPECT_EQ(closesocket(server), 0);
    result r = next();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.overlapped, &receiving);
    EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);

    // The number is reused at once; data arriving on it produces no completion of the old socket.
    ASSERT_EQ(::dup2(pipe_ends[0], server_number), server_number);
    // Makes the reused number readable.
    ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
    OVERLAPPED sent;
    char y[] = "y";
    // The client's send completing shows the port is being driven while the reused number stays
    // readable.
    ASSERT_EQ(wsa_send(client, {1, y}, &sent), SOCKET_ERROR);
    r = next();
    EXPECT_EQ(r.overlapped, &sent);
    // Only two waits: no further completion comes, so next() reports WAIT_TIMEOUT with a null
    // overlapped.
    r = next(2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.overlapped, nullptr);
    EXPECT_EQ(r.error, WAIT_TIMEOUT);
    ::close(server_number);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_EQ(closesocket(client), 0);
}

// Calls that cannot start fail at once with the Windows error and queue nothing.
TEST_F(CompletionPort, RefusesWhatCannotStart) {
    associated_socket *client, *server;
    connected_pair(client, server);
    char buffer[16];
    OVERLAPPED receiving, again;
    ASSERT_EQ(wsa_recv(server, {sizeof buffer, buffer}, &receiving), SOCKET_ERROR);
    // A second receive while one is outstanding.
    EXPECT_EQ(wsa_recv(server, {sizeof buffer, buffer}, &again), SOCKET_ERROR);
    // Only one receive may be outstanding per socket; the first stays in place and is aborted at
    // the end.
    EXPECT_EQ(wsa_get_last_error(), WSAEINVAL);
    // A socket associated twice.
    EXPECT_EQ(associate_socket(port, server_number, 9), nullptr);
    // A number already associated is refused, reported through wsa_get_last_error.
    EXPECT_EQ(wsa_get_last_error(), ERROR_INVALID_PARAMETER);
    // No socket at all.
    EXPECT_EQ(wsa_recv(nullptr, {sizeof buffer, buffer}, &again), SOCKET_ERROR);
    // A null socket gives WSAENOTSOCK.
    EXPECT_EQ(wsa_get_last_error(), WSAENOTSOCK);
    // Never associated: closesocket on the bare number closes it.
    SOCKET loose = wsa_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(closesocket(loose), 0);
    // Closing a number that is not open.
    EXPECT_EQ(closesocket(loose), SOCKET_ERROR);
    // The second close finds nothing open.
    EXPECT_EQ(wsa_get_last_error(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(server), 0);
    // The first receive, still outstanding, is aborted by the server's close.
    EXPECT_EQ(next().error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(closesocket(client), 0);
}

// A datagram sent with wsa_send_to arrives through wsa_recv_from with the sender's address filled
// in.
TEST_F(CompletionPort, DatagramsGoOutAndComeInWithTheirSource) {
    const SOCKET receiving_number = wsa_socket(AF_INET, SOCK_DGRAM, 0);
    const SOCKET sending_number = wsa_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    // The receiver takes a free port; getsockname writes it back into address, which then serves
    // as the send target.
    ASSERT_EQ(::bind(receiving_number, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(receiving_number, reinterpret_cast<sockaddr*>(&address), &length);
    associated_socket* receiver = associate_socket(port, receiving_number, 4);
    associated_socket* sender = associate_socket(port, sending_number, 5);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);

    char buffer[64];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    OVERLAPPED receiving, sending;
    // The receive is armed before the send; from and from_length are filled when it completes.
    ASSERT_EQ(wsa_recv_from(receiver, {sizeof buffer, buffer}, reinterpret_cast<sockaddr*>(&from),
                            &from_length, &receiving),
              SOCKET_ERROR);
    char message[] = "hello";
    // The sender was never bound, so its port is read only after the send, below.
    ASSERT_EQ(
        wsa_send_to(sender, {5, message}, reinterpret_cast<sockaddr*>(&address), sizeof address, &sending),
        SOCKET_ERROR);
    for (int i = 0; i < 2; ++i) {
        result r = next();
        ASSERT_TRUE(r.ok);
        if (r.overlapped == &receiving) {
            EXPECT_EQ(std::string(buffer, r.bytes), "hello");
            sockaddr_in sender_address{};
            socklen_t sender_length = sizeof sender_address;
            ::getsockname(sending_number, reinterpret_cast<sockaddr*>(&sender_address), &sender_length);
            // Both ports are in network order, so they are compared directly.
            EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&from)->sin_port, sender_address.sin_port);
        } else {
            EXPECT_EQ(r.overlapped, &sending);
            EXPECT_EQ(r.bytes, 5u);
        }
    }
    EXPECT_EQ(closesocket(receiver), 0);
    EXPECT_EQ(closesocket(sender), 0);
}

// A short wait on an empty port returns no entries and leaves no queued work.
TEST_F(CompletionPort, WaitEndsWithATimeoutWhenNothingCompletes) {
    OVERLAPPED_ENTRY entries[4];
    EXPECT_EQ(get_queued_completion_status_ex(port, entries, 4, 20), 0u);
    EXPECT_FALSE(has_queued_work(port));
}

TEST_F(CompletionPort, ClosingThePortLeavesItsSocketsToTheirHolders) {
    associated_socket *client, *server;
    connected_pair(client, server);
    char buffer[16];
    OVERLAPPED receiving;
    ASSERT_EQ(wsa_recv(server, {sizeof buffer, buffer}, &receiving), SOCKET_ERROR);
    // The port is closed with a receive still outstanding, then replaced so TearDown closes a live
    // one.
    close_io_completion_port(port);
    port = create_driven_completion_port();
    ASSERT_NE(port, nullptr);
    // Detached: further operations are refused, and closing still frees the descriptor.
    EXPECT_EQ(wsa_recv(server, {sizeof buffer, buffer}, &receiving), SOCKET_ERROR);
    // The socket is detached from the closed port, so new operations get WSAENOTSOCK.
    EXPECT_EQ(wsa_get_last_error(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(server), 0);
    EXPECT_EQ(closesocket(client), 0);
    // F_GETFD fails on a closed descriptor, proving closesocket freed it.
    EXPECT_EQ(::fcntl(server_number, F_GETFD), -1);
}

// A loopback socket listening on a port of the system's choice, which address then holds; -1 when
// none could be made.
int listening_on_loopback(sockaddr_in& address) {
    // A plain socket, not from wsa_socket, since it is never associated with a port.
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = loopback(0);
    // On any failure the descriptor made so far is closed before returning -1.
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 1) != 0) {
        if (listening >= 0)
            ::close(listening);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    return listening;
}

// A connected loopback pair of plain sockets, both associated with a driven port.
class DrivenPort : public ::testing::Test {
protected:
    // The listener is blocking, so accept4 waits for the client's connection; the accepted socket
    // is made non-blocking, which the drain loops below rely on.
    void SetUp() override {
        ASSERT_NE(port, nullptr);
        sockaddr_in address{};
        const int listening = listening_on_loopback(address);
        ASSERT_GE(listening, 0);
        client = wsa_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_TRUE(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                    errno == EINPROGRESS);
        server = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(listening);
        ASSERT_GE(server, 0);
        // Key 1 marks the client's completions and key 2 the server's.
        client_io = associate_socket(port, client, 1);
        server_io = associate_socket(port, server, 2);
        ASSERT_NE(client_io, nullptr);
        ASSERT_NE(server_io, nullptr);
    }
    void TearDown() override {
        // The client is always closed here; tests that close the server themselves null server_io
        // so it is not closed twice.
        closesocket(client_io);
        if (server_io != nullptr)
            closesocket(server_io);
        close_io_completion_port(port);
    }

    // Waits (a few seconds at most) until the entry of overlapped or of the handle key comes.
    OVERLAPPED_ENTRY wait_for(OVERLAPPED* overlapped, std::uintptr_t key = 0) {
        OVERLAPPED_ENTRY entries[16];
        // Up to 100 waits of 100 ms each; other entries are dropped. A non-null overlapped is
        // matched by pointer, a null one by the handle's key.
        for (int turn = 0; turn < 100; ++turn) {
            const std::size_t count = get_queued_completion_status_ex(port, entries, 16, 100);
            for (std::size_t i = 0; i < count; ++i)
                if (entries[i].overlapped == overlapped && (overlapped != nullptr || entries[i].key == key))
                    return entries[i];
        }
        // A zeroed entry on timeout, so callers' checks of its overlapped fail.
        return {};
    }

    completion_port* port = create_driven_completion_port();
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    associated_socket* client_io = nullptr;
    associated_socket* server_io = nullptr;
};

// A send is tried during the call: its bytes reach the peer at once, while its completion is
// queued for the owner to take without a wait.
TEST_F(DrivenPort, ASendIsTriedAtOnceAndCompletesLaterWithoutAWait) {
    char message[] = "hello";
    OVERLAPPED sent;
    EXPECT_EQ(wsa_send(client_io, {5, message}, &sent), SOCKET_ERROR);
    EXPECT_EQ(wsa_get_last_error(), WSA_IO_PENDING);
    // The bytes are out already; the completion waits for the owner to take it.
    char peek[8];
    // MSG_PEEK leaves the 5 bytes in the server's buffer.
    EXPECT_EQ(::recv(server, peek, sizeof peek, MSG_PEEK), 5);
    EXPECT_TRUE(has_queued_work(port));
    OVERLAPPED_ENTRY entries[4];
    // take_queued_completions returns what is already queued without waiting; exactly the one send
    // is expected.
    ASSERT_EQ(take_queued_completions(port, entries, 4), 1u);
    EXPECT_EQ(entries[0].overlapped, &sent);
    EXPECT_EQ(entries[0].key, 1u);
    EXPECT_EQ(entries[0].bytes, 5u);
    EXPECT_EQ(entries[0].error, ERROR_SUCCESS);
    EXPECT_FALSE(has_queued_work(port));
}

// bytes_sent counts only what the system accepted, and stays put while the peer reads nothing.
TEST_F(DrivenPort, BytesSentCountWhatTheSystemTookAndStandStillWhileThePeerReadsNothing) {
    EXPECT_EQ(bytes_sent(client_io), 0u);
    // 4096-byte buffers keep 256 KiB from fitting, so the send can only be partly taken.
    const int small = 4096;
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> big(256 * 1024, 'x');
    OVERLAPPED sent;
    ASSERT_EQ(wsa_send(client_io, {static_cast<std::uint32_t>(big.size()), big.data()}, &sent), SOCKET_ERROR);
    ASSERT_EQ(wsa_get_last_error(), WSA_IO_PENDING);
    // After the first try: some bytes taken, never the whole.
    const std::uint64_t first = bytes_sent(client_io);
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, big.size());
    // Nobody reads: however often the port is driven, the count stands.
    OVERLAPPED_ENTRY entries[16];
    // Three zero-timeout drives: the send must not complete, and the count must not move.
    for (int turn = 0; turn < 3; ++turn)
        for (std::size_t i = 0, count = get_queued_completion_status_ex(port, entries, 16, 0); i < count; ++i)
            EXPECT_NE(entries[i].overlapped, &sent);
    EXPECT_EQ(bytes_sent(client_io), first);

    // The peer reads everything: the count follows it to the whole send, which then completes.
    const int roomy = 1 << 20;
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
    std::size_t received = 0;
    bool completed = false;
    // Alternates draining the server with 10 ms drives, up to 5000 turns, until the send completes
    // with its full length.
    for (int turn = 0; turn < 5000 && !completed; ++turn) {
        char buffer[65536];
        ssize_t n;
        // The accepted socket is non-blocking, so recv returns -1 once it is empty and the loop
        // moves on.
        while ((n = ::recv(server, buffer, sizeof buffer, 0)) > 0)
            received += static_cast<std::size_t>(n);
        const std::size_t count = get_queued_completion_status_ex(port, entries, 16, 10);
        for (std::size_t i = 0; i < count; ++i) {
            if (entries[i].overlapped != &sent)
                continue;
            completed = true;
            EXPECT_EQ(entries[i].bytes, big.size());
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(bytes_sent(client_io), big.size());
}

// send takes at once what fits and no more, counts it, queues no completion, and never lets its bytes
// overtake those of a send that waits.
TEST_F(DrivenPort, SendTakesWhatFitsAtOnceAndNeverOvertakesAWaitingSend) {
    // Small buffers again, so the send below is only partly taken.
    const int small = 4096;
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(256 * 1024, 'a');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    // The plain send returns what fit at once and queues nothing for the rest.
    const int taken = send(client_io, big.data(), static_cast<int>(big.size()));
    ASSERT_GT(taken, 0);
    EXPECT_LT(static_cast<std::size_t>(taken), big.size());
    EXPECT_EQ(bytes_sent(client_io), static_cast<std::uint64_t>(taken));
    // No completion comes from a plain send.
    EXPECT_FALSE(has_queued_work(port));
    // Full: nothing more now.
    EXPECT_EQ(send(client_io, big.data() + taken, 1), SOCKET_ERROR);
    // With the buffer full, even one byte is refused with WSAEWOULDBLOCK.
    EXPECT_EQ(wsa_get_last_error(), WSAEWOULDBLOCK);
    // A negative length is refused as WSAEINVAL.
    EXPECT_EQ(send(client_io, big.data(), -1), SOCKET_ERROR);
    EXPECT_EQ(wsa_get_last_error(), WSAEINVAL);

    // The rest goes as a send that waits; while it does, send takes nothing, room or not.
    OVERLAPPED rest;
    // The remainder goes as an overlapped send that pends behind the full buffer.
    ASSERT_EQ(wsa_send(client_io,
                       {static_cast<std::uint32_t>(big.size() - static_cast<std::size_t>(taken)),
                        big.data() + taken},
                       &rest),
              SOCKET_ERROR);
    ASSERT_EQ(wsa_get_last_error(), WSA_IO_PENDING);
    std::string received;
    char buffer[65536];
    const int roomy = 1 << 20;
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
    ssize_t n;
    // Read until the client's socket has room again, the port left undriven so that the send waits on.
    pollfd room{client, POLLOUT, 0};
    // Drains the server while polling the client for room, without driving the port, so the
    // waiting send is not continued.
    for (int turn = 0; turn < 500 && (room.revents & POLLOUT) == 0; ++turn) {
        while ((n = ::recv(server, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        ::poll(&room, 1, 10);
    }
    ASSERT_NE(room.revents & POLLOUT, 0);
    const char late = '!';
    // Room or not, a plain send is refused while an overlapped one waits, so this byte cannot land
    // in the middle of the rest.
    EXPECT_EQ(send(client_io, &late, 1), SOCKET_ERROR);
    EXPECT_EQ(wsa_get_last_error(), WSAEWOULDBLOCK);

    // Once the waiting send has completed, send takes bytes again, behind it.
    bool completed = false;
    OVERLAPPED_ENTRY entries[16];
    // Now the port is driven, alongside draining, until the rest completes.
    for (int turn = 0; turn < 5000 && !completed; ++turn) {
        while ((n = ::recv(server, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        const std::size_t count = get_queued_completion_status_ex(port, entries, 16, 10);
        for (std::size_t i = 0; i < count; ++i)
            completed = completed || entries[i].overlapped == &rest;
    }
    ASSERT_TRUE(completed);
    // With nothing waiting, the plain send takes the byte at once.
    EXPECT_EQ(send(client_io, &late, 1), 1);
    // Drains until every byte, the late one included, has arrived, driving the port in between.
    for (int turn = 0; turn < 5000 && received.size() < big.size() + 1; ++turn) {
        while ((n = ::recv(server, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        if (received.size() < big.size() + 1)
            get_queued_completion_status_ex(port, entries, 16, 10);
    }
    // The late byte must come last, after every byte of big.
    EXPECT_TRUE(received == big + late);
    // The count covers the first plain send, the overlapped rest and the late byte.
    EXPECT_EQ(bytes_sent(client_io), big.size() + 1);
}

// A receive with a null buffer is lent one by the port only when bytes come; each lent buffer must
// go back through return_receive_buffer.
TEST_F(DrivenPort, AReceiveGetsALentBufferOnlyWhenBytesArrive) {
    OVERLAPPED receiving, peeking;
    // A peek first: the bytes stay for the receive after it.
    ASSERT_EQ(wsa_recv(server_io, {4, nullptr}, &peeking, MSG_PEEK), SOCKET_ERROR);
    // No buffer is lent while nothing has arrived.
    EXPECT_EQ(peeking.pointer, nullptr);
    ASSERT_EQ(::send(client, "ping!", 5, MSG_NOSIGNAL), 5);
    OVERLAPPED_ENTRY peeked = wait_for(&peeking);
    ASSERT_EQ(peeked.overlapped, &peeking);
    // On completion the lent buffer sits in pointer; the peek asked for 4 of the 5 bytes.
    ASSERT_NE(peeking.pointer, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(peeking.pointer), peeked.bytes), "ping");
    // Every lent buffer goes back to the port once read.
    return_receive_buffer(port, peeking.pointer);

    // The peek left the bytes, so this receive gets all 5.
    ASSERT_EQ(wsa_recv(server_io, {8192, nullptr}, &receiving), SOCKET_ERROR);
    OVERLAPPED_ENTRY received = wait_for(&receiving);
    ASSERT_EQ(received.overlapped, &receiving);
    ASSERT_NE(receiving.pointer, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(receiving.pointer), received.bytes), "ping!");
    return_receive_buffer(port, receiving.pointer);

    // The peer's close: 0 bytes and no buffer.
    ASSERT_EQ(wsa_recv(server_io, {8192, nullptr}, &receiving), SOCKET_ERROR);
    ::shutdown(client, SHUT_WR);
    received = wait_for(&receiving);
    ASSERT_EQ(received.overlapped, &receiving);
    EXPECT_EQ(received.bytes, 0u);
    // Zero bytes means no buffer was lent and nothing has to be returned.
    EXPECT_EQ(receiving.pointer, nullptr);
}

TEST_F(DrivenPort, AConnectionsFirstReceiveCompletesInThePassThatStartsItAndLaterOnesAfterTheNextWait) {
    OVERLAPPED_ENTRY entries[4];
    char peek[8];
    // Bytes that came with the connection: its first receive needs no wait.
    ASSERT_EQ(::send(client, "first", 5, MSG_NOSIGNAL), 5);
    // The peek confirms the bytes are already at the server before the receive starts.
    ASSERT_EQ(::recv(server, peek, sizeof peek, MSG_PEEK), 5);
    OVERLAPPED first;
    ASSERT_EQ(wsa_recv(server_io, {8192, nullptr}, &first), SOCKET_ERROR);
    // The connection's first receive completes within the call, so it can be taken without any
    // wait.
    ASSERT_EQ(take_queued_completions(port, entries, 4), 1u);
    EXPECT_EQ(entries[0].overlapped, &first);
    EXPECT_EQ(entries[0].bytes, 5u);
    return_receive_buffer(port, first.pointer);

    // Later receives are tried at the next wait, bytes there or not: one socket never holds the pass.
    ASSERT_EQ(::send(client, "second", 6, MSG_NOSIGNAL), 6);
    ASSERT_EQ(::recv(server, peek, sizeof peek, MSG_PEEK), 6);
    OVERLAPPED later;
    ASSERT_EQ(wsa_recv(server_io, {8192, nullptr}, &later), SOCKET_ERROR);
    // A later receive is not tried in the call, even with bytes waiting; it completes only at the
    // next wait.
    EXPECT_EQ(take_queued_completions(port, entries, 4), 0u);
    const OVERLAPPED_ENTRY received = wait_for(&later);
    ASSERT_EQ(received.overlapped, &later);
    EXPECT_EQ(received.bytes, 6u);
    return_receive_buffer(port, later.pointer);

    // A first receive with nothing there yet waits for the bytes like any other.
    ASSERT_EQ(closesocket(server_io), 0);
    // Nulled so TearDown does not close it again.
    server_io = nullptr;
    sockaddr_in address{};
    const int listening = listening_on_loopback(address);
    ASSERT_GE(listening, 0);
    const int other_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect to the fresh loopback listener.
    ASSERT_EQ(::connect(other_client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listening);
    ASSERT_GE(accepted, 0);
    // The new connection takes over key 2.
    server_io = associate_socket(port, accepted, 2);
    ASSERT_NE(server_io, nullptr);
    OVERLAPPED quiet;
    ASSERT_EQ(wsa_recv(server_io, {8192, nullptr}, &quiet), SOCKET_ERROR);
    // Nothing has arrived, so even a first receive completes nothing at once.
    EXPECT_EQ(take_queued_completions(port, entries, 4), 0u);
    ASSERT_EQ(::send(other_client, "late", 4, MSG_NOSIGNAL), 4);
    const OVERLAPPED_ENTRY late = wait_for(&quiet);
    ASSERT_EQ(late.overlapped, &quiet);
    EXPECT_EQ(late.bytes, 4u);
    return_receive_buffer(port, quiet.pointer);
    ::close(other_client);
}

TEST_F(DrivenPort, HandlesAreReportedWhileSignalledAndCloseAbortsWhatIsOutstanding) {
    // The event stays signalled until reset, and the port reports it on each wait while it is set.
    const handle event = create_event(true, false);
    // Handle entries carry key 42 and a null overlapped.
    ASSERT_TRUE(associate_handle(port, event, 42));
    OVERLAPPED_ENTRY entries[4];
    // Unsignalled: nothing is reported.
    EXPECT_EQ(get_queued_completion_status_ex(port, entries, 4, 20), 0u);
    set_event(event);
    // Two passes show a signalled handle is reported again on the next wait, not only once.
    for (int pass = 0; pass < 2; ++pass) {
        OVERLAPPED_ENTRY signalled = wait_for(nullptr, 42);
        EXPECT_EQ(signalled.key, 42u) << pass;
    }
    reset_event(event);
    // After the reset nothing more is reported.
    EXPECT_EQ(get_queued_completion_status_ex(port, entries, 4, 20), 0u);
    // Dissociated before closing, so the port no longer watches the handle.
    EXPECT_TRUE(dissociate_handle(port, event));
    close_handle(event);

    OVERLAPPED receiving;
    // A receive outstanding when the server is closed.
    ASSERT_EQ(wsa_recv(server_io, {8192, nullptr}, &receiving), SOCKET_ERROR);
    EXPECT_EQ(closesocket(server_io), 0);
    server_io = nullptr;
    // The close queues the abort at once; it is taken without a wait.
    ASSERT_EQ(take_queued_completions(port, entries, 4), 1u);
    EXPECT_EQ(entries[0].overlapped, &receiving);
    EXPECT_EQ(entries[0].error, ERROR_OPERATION_ABORTED);
    // An aborted receive was never lent a buffer.
    EXPECT_EQ(receiving.pointer, nullptr);
}

} // namespace
