// Sources: connected two-way byte streams. This holds the operations every source offers and that
// the sockets below it implement; the adapter chain of a source builds on them.
#pragma once

#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVError.h"
#include "Rivlet/RVObject.h"

#include <cstddef>
#include <functional>

namespace rivlet {

class source : public object {
public:
    using connect_completion = std::function<void(status, const smart_ref<endpoint>&)>;
    using send_completion = std::function<void(status)>;
    using read_completion = std::function<void(status, const unsigned char* data, unsigned long long length)>;

    source() = default;
    // Closes with notification (nothing happens for a source that is already closed).
    ~source() override;

    virtual bool is_open() const = 0;
    // Ends the source for good; a second close does nothing.
    virtual void close(bool notify);
    // The remote endpoint of an accepted connection; null here.
    virtual smart_ref<endpoint> peer() const;
    // Connects to one endpoint: the completion gets 0 or -1 and the endpoint.
    virtual void start_connect(const smart_ref<endpoint>& remote, connect_completion completion) = 0;
    // Writes every byte; data stays valid until the completion has run.
    virtual void start_send(const unsigned char* data, std::size_t length, send_completion completion) = 0;
    // One read: status and the bytes, length 0 when the stream ended or the read failed.
    virtual void start_recv(read_completion completion) = 0;

    bool is_closed() const { return closed; }

private:
    bool closed = false;
};

} // namespace rivlet
