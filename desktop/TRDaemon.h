// The service API as the desktop application sees it: `tavrel::daemon_stub`, the JSON-RPC
// implementation of the interface `tavrel::daemon` (daemon_api.h), which turns each call into a request
// and each change notification of the service into model objects.
#pragma once

#include "RUDaziziz.h"
#include "daemon_api.h"

#include "Rivlet/RVJSONRPCClient.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVProxy.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace tavrel {

class daemon_stub : public rivlet::json::client, public daemon {
public:
    using signal_callback = std::function<void(int number)>;

    // The session token starts as the one the service gave this process in TAVREL_TOKEN, which leaves
    // the environment at once so that no program a task starts inherits it.
    daemon_stub();
    ~daemon_stub() override;

    virtual void update_jobs(const job_list& jobs, status_completion callback);

    void login(const std::string& user, const std::string& password, text_completion callback) override;
    void set_directory_services(const domain_list& domains, status_completion callback) override;
    void set_proxy(const rivlet::smart_ref<rivlet::proxy>& proxy, status_completion callback) override;
    void set_log_level(std::int32_t level, status_completion callback) override;
    void update_namespaces(const namespace_list& namespaces, status_completion callback) override;
    void delete_namespaces(const namespace_list& namespaces, status_completion callback) override;
    void update_services(const service_list& services, status_completion callback) override;
    void refresh_services(status_completion callback) override;
    void delete_services(const service_list& services, status_completion callback) override;
    void delete_jobs(const job_list& jobs, status_completion callback) override;
    void store_string_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                              status_completion callback) override;
    void store_integer_for_key(const std::string& key, std::int32_t value, std::int32_t flag,
                               status_completion callback) override;
    void retrieve_integer_for_key(const std::string& key, integer_completion callback) override;
    void retrieve_string_for_key(const std::string& key, text_completion callback) override;
    void delete_value_for_key(const std::string& key, status_completion callback) override;
    void killall(std::int32_t signal_number, status_completion callback) override;
    void ping(const std::string& user, const std::string& password, status_completion callback) override;
    void backup(const std::string& path, status_completion callback) override;
    void restore(const std::string& path, status_completion callback) override;
    void noop(status_completion callback) override;
    void print_file_update(std::int64_t job_oid, std::int32_t state, std::int32_t native_job_id,
                           status_completion callback) override;
    void on_properties_changed(properties_callback changed, status_completion callback) override;
    void on_namespaces_changed(update_callback<nomspace> updated, delete_callback deleted,
                               status_completion callback) override;
    void on_services_changed(update_callback<service> updated, delete_callback deleted,
                             status_completion callback) override;
    void on_jobs_changed(std::uint32_t state_mask, std::int64_t start_after,
                         update_callback<printer::job> updated, delete_callback deleted,
                         status_completion callback) override;
    void set_springboard(bool flag, status_completion callback) override;

    void set_signal_handler(signal_callback handler) { m_signal = std::move(handler); }
    const std::string& session_token() const { return m_token; }

    // Lists from the JSON arrays of notifications: anything but an array gives an empty list.
    static service_list services_from(rivlet::json::value& array);
    static job_list jobs_from(rivlet::json::value& array);
    static namespace_list namespaces_from(rivlet::json::value& array);
    static oid_list oids_from(rivlet::json::value& array);

private:
    void init();
    // The request's "params" in the method table's order: the session token first when the method
    // takes one, then the arguments, each of the C++ type the table gives its kind.
    template <const api::method& M, class... Args>
    rivlet::smart_ref<rivlet::json::value> params_of(const Args&... given) const;
    // Sends the request and logs a failed reply with error_text.
    void send(const api::method& called, const rivlet::smart_ref<rivlet::json::value>& params,
              const char* error_text, reply_callback handled);
    void send_status(const api::method& called, const rivlet::smart_ref<rivlet::json::value>& params,
                     const char* error_text, status_completion callback);

    void properties_changed(rivlet::json::value& properties);

    properties_callback m_properties;
    update_callback<nomspace> m_namespaces_updated;
    delete_callback m_namespaces_deleted;
    update_callback<service> m_services_updated;
    delete_callback m_services_deleted;
    update_callback<printer::job> m_jobs_updated;
    delete_callback m_jobs_deleted;
    signal_callback m_signal;
    std::string m_token;
};

} // namespace tavrel
