// The service API stub: one JSON-RPC request per operation with the session token first, the reply
// handed to the caller's callback after failures are logged, and the service's change notifications
// turned into lists of model objects.
#include "TRDaemon.h"

#include "Rivlet/RVLog.h"

#include <cstdlib>

using rivlet::smart_ref;
using rivlet::json::value;

namespace tavrel {

namespace {

constexpr const char* token_variable = "TAVREL_TOKEN";

// The stub the notification handlers deliver to; the handlers are bound once per process.
daemon_stub* notified_stub = nullptr;
bool notifications_bound = false;

// An empty list stays null: the service tells a missing list from an empty one by that.
template <class List>
smart_ref<value> objects_of(const List& objects) {
    smart_ref<value> array = rivlet::json::make_value();
    for (const auto& one : objects)
        if (one)
            array->push_back(one->as_json());
    return array;
}

smart_ref<value> text(const std::string& content) {
    return rivlet::json::make_value(content);
}

smart_ref<value> number(std::int64_t content) {
    return rivlet::json::make_value(static_cast<long long>(content));
}

} // namespace

void daemon::update_service(const smart_ref<service>& one, status_callback callback) {
    update_services(service_list{one}, std::move(callback));
}

void daemon::delete_service(const smart_ref<service>& one, status_callback callback) {
    delete_services(service_list{one}, std::move(callback));
}

void daemon::update_namespace(const smart_ref<nomspace>& one, status_callback callback) {
    update_namespaces(namespace_list{one}, std::move(callback));
}

void daemon::delete_namespace(const smart_ref<nomspace>& one, status_callback callback) {
    delete_namespaces(namespace_list{one}, std::move(callback));
}

daemon_stub::daemon_stub() {
    if (const char* given = std::getenv(token_variable))
        m_token = given;
    ::unsetenv(token_variable);
    init();
}

daemon_stub::~daemon_stub() {
    if (notified_stub == this)
        notified_stub = nullptr;
}

void daemon_stub::init() {
    notified_stub = this;
    if (notifications_bound)
        return;
    notifications_bound = true;
    using handler = void (*)(daemon_stub&, value&);
    const std::pair<const char*, handler> table[] = {
        {"properties_changed_notification",
         [](daemon_stub& stub, value& argument) { stub.properties_changed(argument); }},
        {"update_services_notification",
         [](daemon_stub& stub, value& argument) {
             const service_list services = services_from(argument);
             if (stub.m_services_updated)
                 stub.m_services_updated(services);
         }},
        {"delete_services_notification",
         [](daemon_stub& stub, value& argument) {
             const oid_list oids = oids_from(argument);
             if (stub.m_services_deleted)
                 stub.m_services_deleted(oids);
         }},
        {"update_jobs_notification",
         [](daemon_stub& stub, value& argument) {
             const job_list jobs = jobs_from(argument);
             if (stub.m_jobs_updated)
                 stub.m_jobs_updated(jobs);
         }},
        {"delete_jobs_notification",
         [](daemon_stub& stub, value& argument) {
             const oid_list oids = oids_from(argument);
             if (stub.m_jobs_deleted)
                 stub.m_jobs_deleted(oids);
         }},
        {"update_namespaces_notification",
         [](daemon_stub& stub, value& argument) {
             const namespace_list namespaces = namespaces_from(argument);
             if (stub.m_namespaces_updated)
                 stub.m_namespaces_updated(namespaces);
         }},
        {"delete_namespaces_notification",
         [](daemon_stub& stub, value& argument) {
             const oid_list oids = oids_from(argument);
             if (stub.m_namespaces_deleted)
                 stub.m_namespaces_deleted(oids);
         }},
        {"signal",
         [](daemon_stub& stub, value& argument) {
             const int number =
                 argument.type() == rivlet::json::integer_type ? static_cast<int>(argument.as_integer()) : 0;
             RV_LOG(rivlet::log::debug, "received signal %d", number);
             if (stub.m_signal)
                 stub.m_signal(number);
         }},
    };
    for (const auto& entry : table) {
        const handler handle = entry.second;
        bind_notification(entry.first, [handle](smart_ref<value> params) {
            if (notified_stub == nullptr)
                return;
            // Held while it runs: a handler may end the stub's last other reference.
            const smart_ref<daemon_stub> stub(notified_stub);
            handle(*stub, *params->element(0));
        });
    }
}

void daemon_stub::properties_changed(value& properties) {
    if (properties.type() == rivlet::json::object_type) {
        if (properties.has_key("proxy")) {
            // A copy: reading the proxy adds its missing members, and the callback sees what came.
            value member(*properties["proxy"]);
            rivlet::proxy::set_current(rivlet::make_ref<rivlet::proxy>(member));
        }
        if (properties.has_key("log-level")) {
            const smart_ref<value> level = properties["log-level"];
            rivlet::log::set_level(
                level->type() == rivlet::json::integer_type ? static_cast<int>(level->as_integer()) : 0);
        }
    }
    if (m_properties) {
        const smart_ref<value> whole(&properties);
        m_properties(whole);
    }
}

daemon_stub::service_list daemon_stub::services_from(value& array) {
    service_list services;
    if (array.type() != rivlet::json::array_type)
        return services;
    for (std::size_t i = 0; i < array.size(); ++i)
        if (const smart_ref<service> one = service::from_json(*array.element(i)))
            services.push_back(one);
    return services;
}

daemon_stub::job_list daemon_stub::jobs_from(value& array) {
    job_list jobs;
    if (array.type() != rivlet::json::array_type)
        return jobs;
    for (std::size_t i = 0; i < array.size(); ++i)
        jobs.push_back(rivlet::make_ref<printer::job>(*array.element(i)));
    return jobs;
}

daemon_stub::namespace_list daemon_stub::namespaces_from(value& array) {
    namespace_list namespaces;
    if (array.type() != rivlet::json::array_type)
        return namespaces;
    for (std::size_t i = 0; i < array.size(); ++i)
        namespaces.push_back(rivlet::make_ref<nomspace>(*array.element(i)));
    return namespaces;
}

daemon_stub::oid_list daemon_stub::oids_from(value& array) {
    oid_list oids;
    if (array.type() != rivlet::json::array_type)
        return oids;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const smart_ref<value> element = array.element(i);
        oids.push_back(element->type() == rivlet::json::integer_type
                           ? static_cast<std::uint64_t>(element->as_integer())
                           : 0);
    }
    return oids;
}

// Requests.

smart_ref<value> daemon_stub::with_token() const {
    const smart_ref<value> params = rivlet::json::make_array();
    params->push_back(text(m_token));
    return params;
}

void daemon_stub::send(const char* method, const smart_ref<value>& params, const char* error_text,
                       reply_callback handled) {
    request(method, params,
            [error_text, handled = std::move(handled)](rivlet::status status, const std::string& message,
                                                       smart_ref<value> result) {
                if (status != 0)
                    RV_LOG(rivlet::log::error, error_text, status, message.c_str());
                handled(status, message, result);
            });
}

void daemon_stub::send_status(const char* method, const smart_ref<value>& params, const char* error_text,
                              status_callback callback) {
    send(method, params, error_text,
         [callback = std::move(callback)](rivlet::status status, const std::string&, smart_ref<value>) {
             if (callback)
                 callback(status);
         });
}

void daemon_stub::login(const std::string& user, const std::string& password, text_callback callback) {
    const smart_ref<value> params = rivlet::json::make_array();
    params->push_back(text(user));
    params->push_back(text(password));
    const smart_ref<daemon_stub> self(this);
    send("login", params, "login error %d (%s)",
         [self, callback = std::move(callback)](rivlet::status status, const std::string&,
                                                smart_ref<value> result) {
             if (status == 0) {
                 const smart_ref<value> first =
                     result->type() == rivlet::json::array_type && result->size() > 0 ? result->element(0)
                                                                                      : nullptr;
                 self->m_token =
                     first && first->type() == rivlet::json::string_type ? first->as_string() : std::string();
             }
             if (callback)
                 callback(status, self->m_token);
         });
}

void daemon_stub::set_directory_services(const domain_list& domains, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(objects_of(domains));
    send_status("set_directory_services", params, "set_directory_services error %d (%s)",
                std::move(callback));
}

void daemon_stub::set_proxy(const smart_ref<rivlet::proxy>& proxy, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(proxy ? proxy->as_json() : rivlet::json::make_value());
    send_status("set_proxy", params, "set_proxy error %d (%s)", std::move(callback));
}

void daemon_stub::set_log_level(std::int32_t level, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(number(level));
    send_status("set_log_level", params, "set_log_level error %d (%s)", std::move(callback));
}

void daemon_stub::update_namespaces(const namespace_list& namespaces, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(objects_of(namespaces));
    send_status("update_namespaces", params, "update_namespaces error %d (%s)", std::move(callback));
}

void daemon_stub::delete_namespaces(const namespace_list& namespaces, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(objects_of(namespaces));
    send_status("delete_namespaces", params, "delete_namespaces error %d (%s)", std::move(callback));
}

void daemon_stub::update_services(const service_list& services, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(objects_of(services));
    send_status("update_services", params, "update_services error %d (%s)", std::move(callback));
}

void daemon_stub::refresh_services(status_callback callback) {
    send_status("refresh_services", with_token(), "refresh_services error %d (%s)", std::move(callback));
}

void daemon_stub::delete_services(const service_list& services, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(objects_of(services));
    send_status("delete_services", params, "delete_services error %d (%s)", std::move(callback));
}

void daemon_stub::update_jobs(const job_list& jobs, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(objects_of(jobs));
    send_status("update_jobs", params, "update_jobs error %d (%s)", std::move(callback));
}

void daemon_stub::delete_jobs(const job_list& jobs, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(objects_of(jobs));
    send_status("delete_jobs", params, "delete_jobs error %d (%s)", std::move(callback));
}

void daemon_stub::store_value_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                                      status_callback callback) {
    const smart_ref<rivlet::json::value> params = with_token();
    params->push_back(text(key));
    params->push_back(text(value));
    params->push_back(number(flag));
    send_status("store_string_for_key", params, "set_string_for_key error %d (%s)", std::move(callback));
}

void daemon_stub::store_value_for_key(const std::string& key, std::int64_t value, std::int32_t flag,
                                      status_callback callback) {
    const smart_ref<rivlet::json::value> params = with_token();
    params->push_back(text(key));
    params->push_back(number(value));
    params->push_back(number(flag));
    send_status("store_integer_for_key", params, "store_integer_for_key error %d (%s)", std::move(callback));
}

void daemon_stub::retrieve_integer_for_key(const std::string& key, integer_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(text(key));
    send(
        "retrieve_integer_for_key", params, "retrieve_integer_for_key error %d (%s)",
        [callback = std::move(callback)](rivlet::status status, const std::string&, smart_ref<value> result) {
            std::int64_t found = 0;
            if (status == 0 && result->type() == rivlet::json::array_type && result->size() > 0 &&
                result->element(0)->type() == rivlet::json::integer_type)
                found = result->element(0)->as_integer();
            if (callback)
                callback(status, found);
        });
}

void daemon_stub::retrieve_string_for_key(const std::string& key, text_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(text(key));
    send(
        "retrieve_string_for_key", params, "retrieve_string_for_key error %d (%s)",
        [callback = std::move(callback)](rivlet::status status, const std::string&, smart_ref<value> result) {
            std::string found;
            if (status == 0 && result->type() == rivlet::json::array_type && result->size() > 0 &&
                result->element(0)->type() == rivlet::json::string_type)
                found = result->element(0)->as_string();
            if (callback)
                callback(status, found);
        });
}

void daemon_stub::delete_value_for_key(const std::string& key, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(text(key));
    send_status("delete_value_for_key", params, "delete_value_for_key error %d (%s)", std::move(callback));
}

void daemon_stub::killall(std::int32_t signal_number, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(number(signal_number));
    send_status("killall", params, "killall error %d (%s)", std::move(callback));
}

void daemon_stub::ping(const std::string& user, const std::string& password, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(text(user));
    params->push_back(text(password));
    send_status("ping", params, "ping error %d (%s)", std::move(callback));
}

void daemon_stub::backup(const std::string& path, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(text(path));
    send_status("backup", params, "backup error %d (%s)", std::move(callback));
}

void daemon_stub::restore(const std::string& path, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(text(path));
    send_status("restore", params, "restore error %d (%s)", std::move(callback));
}

void daemon_stub::noop(status_callback callback) {
    send_status("noop", with_token(), "noop error %d (%s)", std::move(callback));
}

void daemon_stub::print_file_update(std::int64_t job_id, std::int32_t state, std::int32_t native_id,
                                    status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(number(job_id));
    params->push_back(number(state));
    params->push_back(number(native_id));
    send_status("print_file_update", params, "print_file_update() error %d (%s)", std::move(callback));
}

// Subscriptions store their callbacks after the request has gone out.
void daemon_stub::on_properties_changed(properties_callback changed, status_callback callback) {
    send_status("on_properties_changed", with_token(), "on_properties_changed error %d (%s)",
                std::move(callback));
    m_properties = std::move(changed);
}

void daemon_stub::on_namespaces_changed(namespaces_callback updated, oids_callback deleted,
                                        status_callback callback) {
    send_status("on_namespaces_changed", with_token(), "on_namespaces_changed error %d (%s)",
                std::move(callback));
    m_namespaces_updated = std::move(updated);
    m_namespaces_deleted = std::move(deleted);
}

void daemon_stub::on_services_changed(services_callback updated, oids_callback deleted,
                                      status_callback callback) {
    send_status("on_services_changed", with_token(), "on_services_changed error %d (%s)",
                std::move(callback));
    m_services_updated = std::move(updated);
    m_services_deleted = std::move(deleted);
}

void daemon_stub::on_jobs_changed(std::int32_t filter, std::int64_t filter_id, jobs_callback updated,
                                  oids_callback deleted, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(number(filter));
    params->push_back(number(filter_id));
    send_status("on_jobs_changed", params, "on_jobs_changed error %d (%s)", std::move(callback));
    m_jobs_updated = std::move(updated);
    m_jobs_deleted = std::move(deleted);
}

void daemon_stub::set_springboard(bool flag, status_callback callback) {
    const smart_ref<value> params = with_token();
    params->push_back(rivlet::json::make_value(flag));
    send_status("set_springboard", params, "set_springboard error %d (%s)", std::move(callback));
}

} // namespace tavrel
