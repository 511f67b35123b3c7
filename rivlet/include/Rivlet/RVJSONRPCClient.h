// The client side of JSON-RPC 2.0: one connection to a ws URI that sends requests with process-wide
// ids, decodes each reply into a status, a message and a result, and survives reconnects.
#pragma once

#include "Rivlet/RVError.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVURI.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rivlet::json {

class client : public object {
public:
    using reply_callback = std::function<void(status, const std::string& message, smart_ref<value> result)>;
    using connect_completion = std::function<void(status)>;
    using close_handler = std::function<void()>;

    client();
    ~client() override;

    // Opens a new TCP connection to the URI for the same JSON-RPC connection. The completion runs once,
    // on the run loop: 0 when the connection is up, else the failure status.
    void connect(const smart_ref<rivlet::uri>& target, connect_completion completion);
    // The handler runs once at every close, after the outstanding requests have failed. A second call
    // replaces the first.
    void on_close(close_handler handler);
    // Sends one request; its callback runs exactly once, on the run loop: with the reply, or with
    // -32603 "Lost connection" when the connection closes first or was not up (then false).
    bool request(const std::string& method, const smart_ref<value>& params, reply_callback callback);
    // Registers a notification handler taking one parameter, replacing one of the same name.
    static void bind_notification(const std::string& method, server::notification_handler handler);
    // Decodes a reply message into (status, message, result).
    static void reply(value& message, const reply_callback& callback);

    bool is_connected() const;
    const smart_ref<connection>& rpc() const { return m_connection; }

private:
    void watch_connection();
    void fail_pending();

    smart_ref<connection> m_connection;
    close_handler m_close_handler;
    std::shared_ptr<cookie> m_lost_registration;
    std::shared_ptr<cookie> m_close_registration;
};

} // namespace rivlet::json
