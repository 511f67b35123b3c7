// The service API as the desktop application sees it: the interface `tavrel::daemon` and its JSON-RPC
// implementation `tavrel::daemon_stub`, which turns each call into a request and each change
// notification of the service into model objects.
#pragma once

#include "RUDaziziz.h"

#include "Rivlet/RVJSONRPCClient.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVProxy.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace tavrel {

// The operations of the service API, in the service's order.
class daemon {
public:
    using status_callback = std::function<void(int status)>;
    using text_callback = std::function<void(int status, const std::string& text)>;
    using integer_callback = std::function<void(int status, std::int64_t number)>;
    using service_list = std::list<rivlet::smart_ref<service>>;
    using namespace_list = std::list<rivlet::smart_ref<nomspace>>;
    using job_list = std::list<rivlet::smart_ref<printer::job>>;
    using domain_list = std::vector<rivlet::smart_ref<rivlet::ldap::domain>>;
    using oid_list = std::list<std::uint64_t>;
    using properties_callback = std::function<void(const rivlet::smart_ref<rivlet::json::value>&)>;
    using services_callback = std::function<void(const service_list&)>;
    using namespaces_callback = std::function<void(const namespace_list&)>;
    using jobs_callback = std::function<void(const job_list&)>;
    using oids_callback = std::function<void(const oid_list&)>;

    virtual ~daemon() = default;

    virtual void login(const std::string& user, const std::string& password, text_callback callback) = 0;
    virtual void set_directory_services(const domain_list& domains, status_callback callback) = 0;
    virtual void set_proxy(const rivlet::smart_ref<rivlet::proxy>& proxy, status_callback callback) = 0;
    virtual void set_log_level(std::int32_t level, status_callback callback) = 0;
    virtual void update_namespaces(const namespace_list& namespaces, status_callback callback) = 0;
    virtual void delete_namespaces(const namespace_list& namespaces, status_callback callback) = 0;
    virtual void update_services(const service_list& services, status_callback callback) = 0;
    virtual void refresh_services(status_callback callback) = 0;
    virtual void delete_services(const service_list& services, status_callback callback) = 0;
    virtual void delete_jobs(const job_list& jobs, status_callback callback) = 0;
    virtual void store_value_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                                     status_callback callback) = 0;
    virtual void store_value_for_key(const std::string& key, std::int64_t value, std::int32_t flag,
                                     status_callback callback) = 0;
    virtual void retrieve_integer_for_key(const std::string& key, integer_callback callback) = 0;
    virtual void retrieve_string_for_key(const std::string& key, text_callback callback) = 0;
    virtual void delete_value_for_key(const std::string& key, status_callback callback) = 0;
    virtual void killall(std::int32_t number, status_callback callback) = 0;
    virtual void ping(const std::string& user, const std::string& password, status_callback callback) = 0;
    virtual void backup(const std::string& path, status_callback callback) = 0;
    virtual void restore(const std::string& path, status_callback callback) = 0;
    virtual void noop(status_callback callback) = 0;
    virtual void print_file_update(std::int64_t job_id, std::int32_t state, std::int32_t native_id,
                                   status_callback callback) = 0;
    virtual void on_properties_changed(properties_callback changed, status_callback callback) = 0;
    virtual void on_namespaces_changed(namespaces_callback updated, oids_callback deleted,
                                       status_callback callback) = 0;
    virtual void on_services_changed(services_callback updated, oids_callback deleted,
                                     status_callback callback) = 0;
    virtual void on_jobs_changed(std::int32_t filter, std::int64_t filter_id, jobs_callback updated,
                                 oids_callback deleted, status_callback callback) = 0;
    virtual void set_springboard(bool flag, status_callback callback) = 0;

    // One object wrapped into a list.
    void update_service(const rivlet::smart_ref<service>& one, status_callback callback);
    void delete_service(const rivlet::smart_ref<service>& one, status_callback callback);
    void update_namespace(const rivlet::smart_ref<nomspace>& one, status_callback callback);
    void delete_namespace(const rivlet::smart_ref<nomspace>& one, status_callback callback);
};

class daemon_stub : public rivlet::json::client, public daemon {
public:
    using signal_callback = std::function<void(int number)>;

    // The session token starts as the one the service gave this process in TAVREL_TOKEN, which leaves
    // the environment at once so that no program a task starts inherits it.
    daemon_stub();
    ~daemon_stub() override;

    virtual void update_jobs(const job_list& jobs, status_callback callback);

    void login(const std::string& user, const std::string& password, text_callback callback) override;
    void set_directory_services(const domain_list& domains, status_callback callback) override;
    void set_proxy(const rivlet::smart_ref<rivlet::proxy>& proxy, status_callback callback) override;
    void set_log_level(std::int32_t level, status_callback callback) override;
    void update_namespaces(const namespace_list& namespaces, status_callback callback) override;
    void delete_namespaces(const namespace_list& namespaces, status_callback callback) override;
    void update_services(const service_list& services, status_callback callback) override;
    void refresh_services(status_callback callback) override;
    void delete_services(const service_list& services, status_callback callback) override;
    void delete_jobs(const job_list& jobs, status_callback callback) override;
    void store_value_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                             status_callback callback) override;
    void store_value_for_key(const std::string& key, std::int64_t value, std::int32_t flag,
                             status_callback callback) override;
    void retrieve_integer_for_key(const std::string& key, integer_callback callback) override;
    void retrieve_string_for_key(const std::string& key, text_callback callback) override;
    void delete_value_for_key(const std::string& key, status_callback callback) override;
    void killall(std::int32_t number, status_callback callback) override;
    void ping(const std::string& user, const std::string& password, status_callback callback) override;
    void backup(const std::string& path, status_callback callback) override;
    void restore(const std::string& path, status_callback callback) override;
    void noop(status_callback callback) override;
    void print_file_update(std::int64_t job_id, std::int32_t state, std::int32_t native_id,
                           status_callback callback) override;
    void on_properties_changed(properties_callback changed, status_callback callback) override;
    void on_namespaces_changed(namespaces_callback updated, oids_callback deleted,
                               status_callback callback) override;
    void on_services_changed(services_callback updated, oids_callback deleted,
                             status_callback callback) override;
    void on_jobs_changed(std::int32_t filter, std::int64_t filter_id, jobs_callback updated,
                         oids_callback deleted, status_callback callback) override;
    void set_springboard(bool flag, status_callback callback) override;

    void set_signal_handler(signal_callback handler) { m_signal = std::move(handler); }
    const std::string& session_token() const { return m_token; }

    // Lists from the JSON arrays of notifications: anything but an array gives an empty list.
    static service_list services_from(rivlet::json::value& array);
    static job_list jobs_from(rivlet::json::value& array);
    static namespace_list namespaces_from(rivlet::json::value& array);
    static oid_list oids_from(rivlet::json::value& array);

private:
    void init();
    // Sends [token, ...] (or the parameters alone for login) and logs a failed reply with error_text.
    void send(const char* method, const rivlet::smart_ref<rivlet::json::value>& params,
              const char* error_text, reply_callback handled);
    void send_status(const char* method, const rivlet::smart_ref<rivlet::json::value>& params,
                     const char* error_text, status_callback callback);
    rivlet::smart_ref<rivlet::json::value> with_token() const;

    void properties_changed(rivlet::json::value& properties);

    properties_callback m_properties;
    namespaces_callback m_namespaces_updated;
    oids_callback m_namespaces_deleted;
    services_callback m_services_updated;
    oids_callback m_services_deleted;
    jobs_callback m_jobs_updated;
    oids_callback m_jobs_deleted;
    signal_callback m_signal;
    std::string m_token;
};

} // namespace tavrel
