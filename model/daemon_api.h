// The service API, declared once for both of its sides: the interface `tavrel::daemon` that the service
// implements and the desktop application's JSON-RPC stub implements again, and the method table on the
// wire (names, parameter order and each parameter's kind) that the stub writes and the service reads.
#pragma once

#include "RUDaziziz.h"

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVProxy.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace tavrel {

// The operations of the service API in the order of their virtual slots. Every operation reports
// once, through the completion it takes last.
class daemon {
public:
    using status_completion = std::function<void(int status)>;
    using text_completion = std::function<void(int status, const std::string& text)>;
    using integer_completion = std::function<void(int status, long long value)>;

    using domain_list = std::vector<rivlet::smart_ref<rivlet::ldap::domain>>;
    using namespace_list = std::list<rivlet::smart_ref<nomspace>>;
    using service_list = std::list<rivlet::smart_ref<service>>;
    using job_list = std::list<rivlet::smart_ref<printer::job>>;
    using oid_list = std::list<std::int64_t>;

    using properties_callback = std::function<void(const rivlet::smart_ref<rivlet::json::value>& properties)>;
    template <class T>
    using update_callback = std::function<void(const std::list<rivlet::smart_ref<T>>& rows)>;
    using delete_callback = std::function<void(const oid_list& oids)>;

    virtual ~daemon() = default;

    virtual void login(const std::string& user, const std::string& password, text_completion completion) = 0;
    virtual void set_directory_services(const domain_list& domains, status_completion completion) = 0;
    virtual void set_proxy(const rivlet::smart_ref<rivlet::proxy>& proxy, status_completion completion) = 0;
    virtual void set_log_level(std::int32_t level, status_completion completion) = 0;
    virtual void update_namespaces(const namespace_list& namespaces, status_completion completion) = 0;
    virtual void delete_namespaces(const namespace_list& namespaces, status_completion completion) = 0;
    virtual void update_services(const service_list& services, status_completion completion) = 0;
    virtual void refresh_services(status_completion completion) = 0;
    virtual void delete_services(const service_list& services, status_completion completion) = 0;
    virtual void delete_jobs(const job_list& jobs, status_completion completion) = 0;
    virtual void store_string_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                                      status_completion completion) = 0;
    virtual void store_integer_for_key(const std::string& key, std::int32_t value, std::int32_t flag,
                                       status_completion completion) = 0;
    virtual void retrieve_integer_for_key(const std::string& key, integer_completion completion) = 0;
    virtual void retrieve_string_for_key(const std::string& key, text_completion completion) = 0;
    virtual void delete_value_for_key(const std::string& key, status_completion completion) = 0;
    virtual void killall(std::int32_t signal_number, status_completion completion) = 0;
    virtual void ping(const std::string& user, const std::string& password, status_completion completion) = 0;
    virtual void backup(const std::string& path, status_completion completion) = 0;
    virtual void restore(const std::string& path, status_completion completion) = 0;
    virtual void noop(status_completion completion) = 0;
    virtual void print_file_update(std::int64_t job_oid, std::int32_t state, std::int32_t native_job_id,
                                   status_completion completion) = 0;
    virtual void on_properties_changed(properties_callback callback, status_completion completion) = 0;
    virtual void on_namespaces_changed(update_callback<nomspace> updated, delete_callback deleted,
                                       status_completion completion) = 0;
    virtual void on_services_changed(update_callback<service> updated, delete_callback deleted,
                                     status_completion completion) = 0;
    virtual void on_jobs_changed(std::uint32_t state_mask, std::int64_t start_after,
                                 update_callback<printer::job> updated, delete_callback deleted,
                                 status_completion completion) = 0;
    virtual void set_springboard(bool flag, status_completion completion) = 0;

    // The two stores under one name: the value's type picks the method.
    void store_value_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                             status_completion completion) {
        store_string_for_key(key, value, flag, std::move(completion));
    }
    void store_value_for_key(const std::string& key, std::int32_t value, std::int32_t flag,
                             status_completion completion) {
        store_integer_for_key(key, value, flag, std::move(completion));
    }

    // One object wrapped into a list.
    void update_service(const rivlet::smart_ref<service>& one, status_completion completion) {
        update_services(service_list{one}, std::move(completion));
    }
    void delete_service(const rivlet::smart_ref<service>& one, status_completion completion) {
        delete_services(service_list{one}, std::move(completion));
    }
    void update_namespace(const rivlet::smart_ref<nomspace>& one, status_completion completion) {
        update_namespaces(namespace_list{one}, std::move(completion));
    }
    void delete_namespace(const rivlet::smart_ref<nomspace>& one, status_completion completion) {
        delete_namespaces(namespace_list{one}, std::move(completion));
    }
};

namespace api {

// What one entry of a request's "params" carries, and so which JSON type the service insists on.
enum class parameter {
    none,
    token,        // the login token: a string, checked against the issued tokens instead
    string,       // a string
    loose_string, // a string; any other value reads as the empty string
    int32,        // an integer taken as its low 32 bits, signed
    bits32,       // an integer taken as its low 32 bits, a bit set
    int64,        // an integer taken whole
    boolean,      // true or false
    proxy,        // an object, the proxy's JSON form
    domains,      // directory-service domains, read leniently (any value)
    services,     // an array of service objects (null for an empty list)
    jobs,         // an array of job objects (null for an empty list)
    namespaces,   // an array of namespace objects (null for an empty list)
};

// The C++ type an argument of each kind has on both sides.
template <parameter Kind>
struct argument;
template <>
struct argument<parameter::token> {
    using type = std::string;
};
template <>
struct argument<parameter::string> {
    using type = std::string;
};
template <>
struct argument<parameter::loose_string> {
    using type = std::string;
};
template <>
struct argument<parameter::int32> {
    using type = std::int32_t;
};
template <>
struct argument<parameter::bits32> {
    using type = std::uint32_t;
};
template <>
struct argument<parameter::int64> {
    using type = std::int64_t;
};
template <>
struct argument<parameter::boolean> {
    using type = bool;
};
template <>
struct argument<parameter::proxy> {
    using type = rivlet::smart_ref<rivlet::proxy>;
};
template <>
struct argument<parameter::domains> {
    using type = daemon::domain_list;
};
template <>
struct argument<parameter::services> {
    using type = daemon::service_list;
};
template <>
struct argument<parameter::jobs> {
    using type = daemon::job_list;
};
template <>
struct argument<parameter::namespaces> {
    using type = daemon::namespace_list;
};
template <parameter Kind>
using argument_t = typename argument<Kind>::type;

// The JSON type the service requires of a parameter of this kind; -1 where it reads any value.
constexpr std::int32_t json_type_of(parameter kind) {
    switch (kind) {
    case parameter::string:
        return rivlet::json::string_type;
    case parameter::int32:
    case parameter::bits32:
    case parameter::int64:
        return rivlet::json::integer_type;
    case parameter::boolean:
        return rivlet::json::boolean_type;
    case parameter::proxy:
        return rivlet::json::object_type;
    case parameter::services:
    case parameter::jobs:
    case parameter::namespaces:
        return rivlet::json::array_type;
    default:
        return -1;
    }
}

constexpr std::size_t max_parameters = 4;

// One method of the table: its name on the wire and its "params", in order, the login token first
// for every method but "login". The service accepts exactly count() entries.
struct method {
    const char* name;
    parameter parameters[max_parameters];

    constexpr std::size_t count() const {
        std::size_t number = 0;
        while (number < max_parameters && parameters[number] != parameter::none)
            ++number;
        return number;
    }
    constexpr bool takes_token() const { return parameters[0] == parameter::token; }
    // The kind of the parameter numbered from 1.
    constexpr parameter at(std::size_t number) const { return parameters[number - 1]; }
};

// The service API's methods, in the order the service binds them.
namespace methods {
using p = parameter;
inline constexpr method login{"login", {p::string, p::string}};
inline constexpr method set_directory_services{"set_directory_services", {p::token, p::domains}};
inline constexpr method set_proxy{"set_proxy", {p::token, p::proxy}};
inline constexpr method set_log_level{"set_log_level", {p::token, p::int32}};
inline constexpr method update_services{"update_services", {p::token, p::services}};
inline constexpr method refresh_services{"refresh_services", {p::token}};
inline constexpr method delete_services{"delete_services", {p::token, p::services}};
inline constexpr method update_jobs{"update_jobs", {p::token, p::jobs}};
inline constexpr method delete_jobs{"delete_jobs", {p::token, p::jobs}};
inline constexpr method update_namespaces{"update_namespaces", {p::token, p::namespaces}};
inline constexpr method delete_namespaces{"delete_namespaces", {p::token, p::namespaces}};
inline constexpr method store_integer_for_key{"store_integer_for_key",
                                              {p::token, p::string, p::int32, p::int32}};
inline constexpr method store_string_for_key{"store_string_for_key",
                                             {p::token, p::string, p::string, p::int32}};
inline constexpr method retrieve_integer_for_key{"retrieve_integer_for_key", {p::token, p::string}};
inline constexpr method retrieve_string_for_key{"retrieve_string_for_key", {p::token, p::string}};
inline constexpr method delete_value_for_key{"delete_value_for_key", {p::token, p::string}};
inline constexpr method killall{"killall", {p::token, p::int32}};
inline constexpr method ping{"ping", {p::token, p::loose_string, p::loose_string}};
inline constexpr method backup{"backup", {p::token, p::loose_string}};
inline constexpr method restore{"restore", {p::token, p::loose_string}};
inline constexpr method noop{"noop", {p::token}};
inline constexpr method print_file_update{"print_file_update", {p::token, p::int64, p::int32, p::int32}};
inline constexpr method on_properties_changed{"on_properties_changed", {p::token}};
inline constexpr method on_namespaces_changed{"on_namespaces_changed", {p::token}};
inline constexpr method on_services_changed{"on_services_changed", {p::token}};
inline constexpr method on_jobs_changed{"on_jobs_changed", {p::token, p::bits32, p::int64}};
inline constexpr method set_springboard{"set_springboard", {p::token, p::boolean}};

// Every method, in that order.
inline constexpr const method* all[] = {&login,
                                        &set_directory_services,
                                        &set_proxy,
                                        &set_log_level,
                                        &update_services,
                                        &refresh_services,
                                        &delete_services,
                                        &update_jobs,
                                        &delete_jobs,
                                        &update_namespaces,
                                        &delete_namespaces,
                                        &store_integer_for_key,
                                        &store_string_for_key,
                                        &retrieve_integer_for_key,
                                        &retrieve_string_for_key,
                                        &delete_value_for_key,
                                        &killall,
                                        &ping,
                                        &backup,
                                        &restore,
                                        &noop,
                                        &print_file_update,
                                        &on_properties_changed,
                                        &on_namespaces_changed,
                                        &on_services_changed,
                                        &on_jobs_changed,
                                        &set_springboard};
} // namespace methods

// What the service sends unasked: each with "params" holding one value (an array of rows, an array of
// oids, the properties object, or the signal number).
namespace notifications {
inline constexpr const char* properties_changed = "properties_changed_notification";
inline constexpr const char* update_services = "update_services_notification";
inline constexpr const char* delete_services = "delete_services_notification";
inline constexpr const char* update_jobs = "update_jobs_notification";
inline constexpr const char* delete_jobs = "delete_jobs_notification";
inline constexpr const char* update_namespaces = "update_namespaces_notification";
inline constexpr const char* delete_namespaces = "delete_namespaces_notification";
inline constexpr const char* signal = "signal";
} // namespace notifications

} // namespace api

} // namespace tavrel
