// Overlapped sockets and the I/O completion port they complete through. A port watches its sockets
// with epoll, performs each operation when the socket is ready and queues one completion (key, bytes,
// status, overlapped record) per started operation. The port is driven: it has no thread, and the one
// thread that waits on it does the I/O itself.
#pragma once

#include "winapi/errors.h"
#include "winapi/synch.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace winapi {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// The errors callers branch on.
constexpr error_code ERROR_NETNAME_DELETED = 64;
constexpr error_code ERROR_OPERATION_ABORTED = 995;
constexpr error_code ERROR_IO_PENDING = 997;
constexpr error_code WSA_IO_PENDING = ERROR_IO_PENDING;
constexpr error_code ERROR_CONNECTION_REFUSED = 1225;
constexpr error_code ERROR_CONNECTION_ABORTED = 1236;
constexpr error_code WSAENOTSOCK = 10038;
constexpr error_code WSAEMFILE = 10024;
constexpr error_code WSAEWOULDBLOCK = 10035;
constexpr error_code WSAEADDRINUSE = 10048;
constexpr error_code WSAECONNRESET = 10054;
constexpr error_code WSAECONNREFUSED = 10061;

// Socket options that only tell the system what an accepted or connected socket came from; here
// there is nothing to update and setting them succeeds.
constexpr int SO_UPDATE_ACCEPT_CONTEXT = 0x700B;
constexpr int SO_UPDATE_CONNECT_CONTEXT = 0x7010;

// Room AcceptEx needs for each address in its output area.
constexpr std::uint32_t ACCEPT_ADDRESS_LENGTH = sizeof(sockaddr_storage) + 16;

// The record an overlapped call starts with; its address comes back with the completion. Callers
// embed it first in a context of their own.
struct OVERLAPPED {
    std::uintptr_t internal = 0;      // the completion's status
    std::uintptr_t internal_high = 0; // the bytes transferred
    void* pointer = nullptr;          // a driven port's receive: the buffer it lent for the bytes
};

// One entry of get_queued_completion_status_ex: a completion, or (overlapped null) a signalled handle.
struct OVERLAPPED_ENTRY {
    std::uintptr_t key = 0;
    OVERLAPPED* overlapped = nullptr;
    std::uint32_t bytes = 0;
    error_code error = ERROR_SUCCESS;
};

struct WSABUF {
    std::uint32_t len = 0;
    char* buf = nullptr;
};

struct completion_port;
// A socket associated with a port: its outstanding operations and counters, held by whoever
// associated it until closesocket.
struct associated_socket;

// The Windows socket error for an errno value of a socket call.
error_code wsa_error_from_errno(int error);

// The last error of the calling thread, set by every call below that fails.
error_code wsa_get_last_error();
void wsa_set_last_error(error_code error);

// A driven port: its sockets' calls and its waits all come from one thread, which performs the ready
// operations inside get_queued_completion_status_ex; a send is tried at once and waits only when the
// socket cannot take it. Sockets are registered once, edge-triggered. Null on failure.
completion_port* create_driven_completion_port();
// Frees the port. Sockets still associated with it are detached (their operations dropped, further
// ones refused with WSAENOTSOCK) and left to their holders' closesocket; completions not yet taken
// are dropped.
void close_io_completion_port(completion_port* port);

// A non-blocking, close-on-exec socket for overlapped calls; INVALID_SOCKET on failure.
SOCKET wsa_socket(int family, int type, int protocol);
// Associates socket with port under key: its overlapped calls, made through the handle returned,
// complete there from now on. Null on failure (ERROR_INVALID_PARAMETER when already associated).
associated_socket* associate_socket(completion_port* port, SOCKET socket, std::uintptr_t key);
// Closes a socket never associated. 0 or SOCKET_ERROR.
int closesocket(SOCKET socket);
// Detaches the socket from its port, completes its outstanding operations with
// ERROR_OPERATION_ABORTED, closes it and frees the handle. No completion touches the descriptor
// afterwards, so the system may hand its number out again at once. 0 or SOCKET_ERROR.
int closesocket(associated_socket* socket);
// The port also waits on handles: while h is signalled (readable), each wait reports key with a
// null overlapped. The port neither consumes nor closes the handle; dissociate it before closing it.
bool associate_handle(completion_port* port, handle h, std::uintptr_t key);
bool dissociate_handle(completion_port* port, handle h);
// The bytes the system has taken from the socket's stream sends since it was associated: when a
// send waits, this stops moving while the peer takes nothing.
std::uint64_t bytes_sent(const associated_socket* socket);
// setsockopt that also takes the two context options above.
int set_socket_option(SOCKET socket, int level, int option, const void* value, socklen_t length);

// The overlapped calls. Each returns 0 or SOCKET_ERROR; SOCKET_ERROR with WSA_IO_PENDING means
// started. Every started call queues exactly one completion; a call that fails otherwise queues none.
// One connect, accept, receive and receive-from may be outstanding on a socket at a time; sends
// queue up behind each other and each one sends all its bytes.
int connect_ex(associated_socket* socket, const sockaddr* address, socklen_t length, OVERLAPPED* overlapped);
// Takes the next connection of listening into accept_socket (made by wsa_socket and not associated
// yet). The local and the remote address land in output after receive_length bytes (which must be
// 0: no first bytes are waited for), each in an area of address_length bytes (at least
// ACCEPT_ADDRESS_LENGTH).
int accept_ex(associated_socket* listening, SOCKET accept_socket, void* output, std::uint32_t receive_length,
              std::uint32_t address_length, OVERLAPPED* overlapped);
// Reads the two addresses that accept_ex wrote into output.
void get_accept_ex_sockaddrs(const void* output, std::uint32_t receive_length, std::uint32_t address_length,
                             const sockaddr** local, socklen_t* local_length, const sockaddr** remote,
                             socklen_t* remote_length);
int wsa_send(associated_socket* socket, const WSABUF& buffer, OVERLAPPED* overlapped);
// Winsock's send on a non-blocking socket: sends what the system takes at once and returns its count;
// SOCKET_ERROR with WSAEWOULDBLOCK when it takes nothing now, or while a connect or a send started
// earlier waits (its bytes would be overtaken), and with the error when the send failed.
int send(associated_socket* socket, const char* buffer, int length);
int wsa_send_to(associated_socket* socket, const WSABUF& buffer, const sockaddr* to, socklen_t to_length,
                OVERLAPPED* overlapped);
// The bytes received are the completion's count; 0 means the peer closed the connection. With flags
// MSG_PEEK the bytes stay in the socket. A null buffer.buf asks the port to lend a
// buffer of buffer.len bytes when the bytes arrive: it comes back in overlapped->pointer and goes back
// with return_receive_buffer, so a socket that waits holds none.
int wsa_recv(associated_socket* socket, const WSABUF& buffer, OVERLAPPED* overlapped,
             std::uint32_t flags = 0);
// from and from_length must stay valid until the completion.
int wsa_recv_from(associated_socket* socket, const WSABUF& buffer, sockaddr* from, socklen_t* from_length,
                  OVERLAPPED* overlapped);
// Gives back a buffer the port lent (null does nothing).
void return_receive_buffer(completion_port* port, void* buffer);

// The port's wait: waits up to timeout_ms when nothing is ready and no completion is queued,
// then fills entries with the signalled handles and the first completions. The sockets found ready
// are served one at a time: each further call of take_queued_completions performs the next one's
// operations once the completions before them are taken, so its owner answers one socket before it
// reads the next. Returns how many entries; 0 when the time ran out.
std::size_t get_queued_completion_status_ex(completion_port* port, OVERLAPPED_ENTRY* entries,
                                            std::size_t count, std::uint32_t timeout_ms);
// The completions queued since (sends finished at once, operations aborted by closesocket), else
// those of the next ready socket; 0 when nothing of this wait is left. Reads started on readable
// sockets meanwhile wait for the next get_queued_completion_status_ex.
std::size_t take_queued_completions(completion_port* port, OVERLAPPED_ENTRY* entries, std::size_t count);
// True while the port holds completions or reads to perform, so its next wait must not block.
bool has_queued_work(const completion_port* port);
// The port's wait descriptor: readable while one of its sockets or handles has something to
// report, so another event loop can watch it and call get_queued_completion_status_ex then.
int wait_descriptor(const completion_port* port);

} // namespace winapi
