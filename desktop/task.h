// Tasks of the desktop application: the base that the application object drives (run, start once
// connected, what a lost connection means, where the service is) and the ping and pong checks.
#pragma once

#include "Rivlet/RVObject.h"
#include "Rivlet/RVURI.h"

namespace tavrel {

class task : public rivlet::object {
public:
    task() = default;
    ~task() override = default;

    // Runs the process-wide run loop; command-line tasks end the process from a handler instead.
    virtual void run();
    // Starts the task's work once the connection to the service is up.
    virtual void did_connect() = 0;
    // Whether a failed or lost connection ends the process (every command-line task).
    virtual bool exit_on_disconnect();
    // The connection to the service was lost; with exit_on_disconnect the process ends next.
    virtual void did_disconnect() {}
    // A new URI of the service's JSON-RPC endpoint.
    virtual rivlet::smart_ref<rivlet::uri> service_uri();
};

// Asks the service to start "--pong" as the given user: a login with that user's password gives the
// token the request needs.
class ping : public task {
public:
    static rivlet::smart_ref<task> create();
    void did_connect() override;
};

// Logs the account it runs as and ends.
class pong : public task {
public:
    static rivlet::smart_ref<task> create();
    void did_connect() override;
};

} // namespace tavrel
