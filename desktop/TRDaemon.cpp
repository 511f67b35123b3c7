// The service API stub: one JSON-RPC request per operation with the session token first, the reply
// handed to the caller's callback after failures are logged, and the service's change notifications
// turned into lists of model objects.
#include "TRDaemon.h"

#include "Rivlet/RVLog.h"

#include <cstdlib>
#include <type_traits>
#include <utility>

using rivlet::smart_ref;
using rivlet::json::value;

namespace tavrel {

namespace {

// The constructor reads this variable as the initial session token and then removes it from the
// environment, so later lookups in this process find nothing.
constexpr const char* token_variable = "TAVREL_TOKEN";

// The stub the notification handlers deliver to; the handlers are bound once per process.
daemon_stub* notified_stub = nullptr;
// Set by the first init in the process; later stubs only point notified_stub at themselves.
bool notifications_bound = false;

// An empty list stays null: the service tells a missing list from an empty one by that.
template <class List>
smart_ref<value> objects_of(const List& objects) {
    // Null entries in the list are skipped, so a list of only nulls is also sent as null.
    smart_ref<value> array = rivlet::json::make_value();
    for (const auto& one : objects)
        if (one)
            array->push_back(one->as_json());
    return array;
}

// One argument in its JSON form, by the kind the method table gives it.
template <api::parameter Kind>
smart_ref<value> encoded(const api::argument_t<Kind>& given) {
    using api::parameter;
    // The kind comes from the method table at compile time, so each branch is only instantiated
    // for arguments of its own kind.
    if constexpr (Kind == parameter::string || Kind == parameter::loose_string ||
                  Kind == parameter::boolean) {
        return rivlet::json::make_value(given);
    } else if constexpr (Kind == parameter::int32 || Kind == parameter::bits32 || Kind == parameter::int64) {
        // The integer kinds are widened to long long, so 32-bit and 64-bit arguments both go out
        // as JSON integers.
        return rivlet::json::make_value(static_cast<long long>(given));
    } else if constexpr (Kind == parameter::proxy) {
        // A null proxy is sent as a null JSON value.
        return given ? given->as_json() : rivlet::json::make_value();
    } else {
        // Any kind not handled above must be one of the four list kinds, else compilation fails.
        static_assert(Kind == parameter::domains || Kind == parameter::services || Kind == parameter::jobs ||
                          Kind == parameter::namespaces,
                      "a kind the stub cannot send");
        return objects_of(given);
    }
}

template <const api::method& M, std::size_t First, class... Args, std::size_t... I>
void push_arguments(value& params, std::index_sequence<I...>, const Args&... given) {
    static_assert((std::is_same_v<Args, api::argument_t<M.at(First + I)>> && ...),
                  "an argument of another type than the method table's");
    (params.push_back(encoded<M.at(First + I)>(given)), ...);
}

} // namespace

// Each new stub becomes the target of the service's notifications through init.
daemon_stub::daemon_stub() {
    // With no variable set the token keeps its initial value until login stores one.
    if (const char* given = std::getenv(token_variable))
        m_token = given;
    ::unsetenv(token_variable);
    init();
}

// Only the stub notifications currently go to clears the pointer; handlers then return without
// doing anything.
daemon_stub::~daemon_stub() {
    if (notified_stub == this)
        notified_stub = nullptr;
}

// The handlers look up notified_stub when they run rather than capturing a stub, so binding once
// per process serves whatever stub was made last.
void daemon_stub::init() {
    notified_stub = this;
    if (notifications_bound)
        return;
    notifications_bound = true;
    using handler = void (*)(daemon_stub&, value&);
    // The handlers are captureless lambdas, so each converts to the plain function pointer the
    // table holds.
    const std::pair<const char*, handler> table[] = {
        {api::notifications::properties_changed,
         [](daemon_stub& stub, value& argument) { stub.properties_changed(argument); }},
        {api::notifications::update_services,
         [](daemon_stub& stub, value& argument) {
             // Each list notification converts its argument first and calls the stored callback
             // only if one was set by the matching on_..._changed call.
             const service_list services = services_from(argument);
             if (stub.m_services_updated)
                 stub.m_services_updated(services);
         }},
        {api::notifications::delete_services,
         [](daemon_stub& stub, value& argument) {
             const oid_list oids = oids_from(argument);
             if (stub.m_services_deleted)
                 stub.m_services_deleted(oids);
         }},
        {api::notifications::update_jobs,
         [](daemon_stub& stub, value& argument) {
             const job_list jobs = jobs_from(argument);
             if (stub.m_jobs_updated)
                 stub.m_jobs_updated(jobs);
         }},
        {api::notifications::delete_jobs,
         [](daemon_stub& stub, value& argument) {
             const oid_list oids = oids_from(argument);
             if (stub.m_jobs_deleted)
                 stub.m_jobs_deleted(oids);
         }},
        {api::notifications::update_namespaces,
         [](daemon_stub& stub, value& argument) {
             const namespace_list namespaces = namespaces_from(argument);
             if (stub.m_namespaces_updated)
                 stub.m_namespaces_updated(namespaces);
         }},
        {api::notifications::delete_namespaces,
         [](daemon_stub& stub, value& argument) {
             const oid_list oids = oids_from(argument);
             if (stub.m_namespaces_deleted)
                 stub.m_namespaces_deleted(oids);
         }},
        {api::notifications::signal,
         [](daemon_stub& stub, value& argument) {
             // A signal argument that is not an integer is reported as 0.
             const int number =
                 argument.type() == rivlet::json::integer_type ? static_cast<int>(argument.as_integer()) : 0;
             RV_LOG(rivlet::log::debug, "received signal %d", number);
             if (stub.m_signal)
                 stub.m_signal(number);
         }},
    };
    for (const auto& entry : table) {
        const handler handle = entry.second;
        // Every notification hands its handler the first element of its params array as the
        // argument.
        bind_notification(entry.first, [handle](smart_ref<value> params) {
            if (notified_stub == nullptr)
                return;
            // Held while it runs: a handler may end the stub's last other reference.
            const smart_ref<daemon_stub> stub(notified_stub);
            handle(*stub, *params->element(0));
        });
    }
}

// Proxy and log level are applied locally before the caller's callback sees the properties.
void daemon_stub::properties_changed(value& properties) {
    // A non-object argument changes nothing locally but is still passed to the callback.
    if (properties.type() == rivlet::json::object_type) {
        if (properties.has_key("proxy")) {
            // A copy: reading the proxy adds its missing members, and the callback sees what came.
            value member(*properties["proxy"]);
            rivlet::proxy::set_current(rivlet::make_ref<rivlet::proxy>(member));
        }
        // A log-level that is not an integer sets level 0.
        if (properties.has_key("log-level")) {
            const smart_ref<value> level = properties["log-level"];
            rivlet::log::set_level(
                level->type() == rivlet::json::integer_type ? static_cast<int>(level->as_integer()) : 0);
        }
    }
    if (m_properties) {
        // The callback gets the whole notification argument, not only the keys applied here.
        const smart_ref<value> whole(&properties);
        m_properties(whole);
    }
}

// Anything but an array gives an empty list.
daemon_stub::service_list daemon_stub::services_from(value& array) {
    service_list services;
    if (array.type() != rivlet::json::array_type)
        return services;
    // Elements service::from_json rejects are left out, so the list can be shorter than the array.
    for (std::size_t i = 0; i < array.size(); ++i)
        if (const smart_ref<service> one = service::from_json(*array.element(i)))
            services.push_back(one);
    return services;
}

daemon_stub::job_list daemon_stub::jobs_from(value& array) {
    job_list jobs;
    if (array.type() != rivlet::json::array_type)
        return jobs;
    // Unlike services, every element becomes a job; none is skipped.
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

// Non-integer elements become 0 rather than being dropped, so each id keeps the position it had in
// the array.
daemon_stub::oid_list daemon_stub::oids_from(value& array) {
    oid_list oids;
    if (array.type() != rivlet::json::array_type)
        return oids;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const smart_ref<value> element = array.element(i);
        oids.push_back(element->type() == rivlet::json::integer_type ? element->as_integer() : 0);
    }
    return oids;
}

// Requests.

template <const api::method& M, class... Args>
smart_ref<value> daemon_stub::params_of(const Args&... given) const {
    // For example, a method that takes the token and two arguments has first 2, and its table
    // count must be 3; the same method without the token would need a count of 2.
    constexpr std::size_t first = M.takes_token() ? 2 : 1;
    static_assert(first - 1 + sizeof...(Args) == M.count(),
                  "another number of arguments than the method table's");
    const smart_ref<value> params = rivlet::json::make_array();
    // The session token, when the method takes it, always goes first, ahead of the caller's
    // arguments.
    if constexpr (M.takes_token())
        params->push_back(rivlet::json::make_value(m_token));
    push_arguments<M, first>(*params, std::index_sequence_for<Args...>(), given...);
    return params;
}

// error_text is a format that takes the status, then the message, as in "login error %d (%s)".
void daemon_stub::send(const api::method& called, const smart_ref<value>& params, const char* error_text,
                       reply_callback handled) {
    request(called.name, params,
            [error_text, handled = std::move(handled)](rivlet::status status, const std::string& message,
                                                       smart_ref<value> result) {
                if (status != 0)
                    RV_LOG(rivlet::log::error, error_text, status, message.c_str());
                // handled runs for every reply, failed ones included, and is called without a
                // check, so it must be set.
                handled(status, message, result);
            });
}

// Only the status reaches the caller; message and result are dropped, and a null callback is
// allowed.
void daemon_stub::send_status(const api::method& called, const smart_ref<value>& params,
                              const char* error_text, status_completion callback) {
    send(called, params, error_text,
         [callback = std::move(callback)](rivlet::status status, const std::string&, smart_ref<value>) {
             if (callback)
                 callback(status);
         });
}

namespace m = api::methods;

void daemon_stub::login(const std::string& user, const std::string& password, text_completion callback) {
    // Holds a reference so the stub outlives the reply that writes m_token.
    const smart_ref<daemon_stub> self(this);
    send(m::login, params_of<m::login>(user, password), "login error %d (%s)",
         [self, callback = std::move(callback)](rivlet::status status, const std::string&,
                                                smart_ref<value> result) {
             // A successful reply replaces the token with the first element of the result array,
             // or with an empty string when that element is missing or not a string.
             if (status == 0) {
                 const smart_ref<value> first =
                     result->type() == rivlet::json::array_type && result->size() > 0 ? result->element(0)
                                                                                      : nullptr;
                 self->m_token =
                     first && first->type() == rivlet::json::string_type ? first->as_string() : std::string();
             }
             // On failure the old token is left as it was and passed to the callback unchanged.
             if (callback)
                 callback(status, self->m_token);
         });
}

void daemon_stub::set_directory_services(const domain_list& domains, status_completion callback) {
    send_status(m::set_directory_services, params_of<m::set_directory_services>(domains),
                "set_directory_services error %d (%s)", std::move(callback));
}

void daemon_stub::set_proxy(const smart_ref<rivlet::proxy>& proxy, status_completion callback) {
    send_status(m::set_proxy, params_of<m::set_proxy>(proxy), "set_proxy error %d (%s)", std::move(callback));
}

void daemon_stub::set_log_level(std::int32_t level, status_completion callback) {
    send_status(m::set_log_level, params_of<m::set_log_level>(level), "set_log_level error %d (%s)",
                std::move(callback));
}

void daemon_stub::update_namespaces(const namespace_list& namespaces, status_completion callback) {
    send_status(m::update_namespaces, params_of<m::update_namespaces>(namespaces),
                "update_namespaces error %d (%s)", std::move(callback));
}

void daemon_stub::delete_namespaces(const namespace_list& namespaces, status_completion callback) {
    send_status(m::delete_namespaces, params_of<m::delete_namespaces>(namespaces),
                "delete_namespaces error %d (%s)", std::move(callback));
}

void daemon_stub::update_services(const service_list& services, status_completion callback) {
    send_status(m::update_services, params_of<m::update_services>(services), "update_services error %d (%s)",
                std::move(callback));
}

void daemon_stub::refresh_services(status_completion callback) {
    send_status(m::refresh_services, params_of<m::refresh_services>(), "refresh_services error %d (%s)",
                std::move(callback));
}

void daemon_stub::delete_services(const service_list& services, status_completion callback) {
    send_status(m::delete_services, params_of<m::delete_services>(services), "delete_services error %d (%s)",
                std::move(callback));
}

void daemon_stub::update_jobs(const job_list& jobs, status_completion callback) {
    send_status(m::update_jobs, params_of<m::update_jobs>(jobs), "update_jobs error %d (%s)",
                std::move(callback));
}

void daemon_stub::delete_jobs(const job_list& jobs, status_completion callback) {
    send_status(m::delete_jobs, params_of<m::delete_jobs>(jobs), "delete_jobs error %d (%s)",
                std::move(callback));
}

void daemon_stub::store_string_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                                       status_completion callback) {
    send_status(m::store_string_for_key, params_of<m::store_string_for_key>(key, value, flag),
                "set_string_for_key error %d (%s)", std::move(callback));
}

void daemon_stub::store_integer_for_key(const std::string& key, std::int32_t value, std::int32_t flag,
                                        status_completion callback) {
    send_status(m::store_integer_for_key, params_of<m::store_integer_for_key>(key, value, flag),
                "store_integer_for_key error %d (%s)", std::move(callback));
}

void daemon_stub::retrieve_integer_for_key(const std::string& key, integer_completion callback) {
    send(
        m::retrieve_integer_for_key, params_of<m::retrieve_integer_for_key>(key),
        "retrieve_integer_for_key error %d (%s)",
        [callback = std::move(callback)](rivlet::status status, const std::string&, smart_ref<value> result) {
            // Stays 0 when the request fails or the reply has no integer first element.
            long long found = 0;
            if (status == 0 && result->type() == rivlet::json::array_type && result->size() > 0 &&
                result->element(0)->type() == rivlet::json::integer_type)
                found = result->element(0)->as_integer();
            if (callback)
                callback(status, found);
        });
}

void daemon_stub::retrieve_string_for_key(const std::string& key, text_completion callback) {
    send(
        m::retrieve_string_for_key, params_of<m::retrieve_string_for_key>(key),
        "retrieve_string_for_key error %d (%s)",
        [callback = std::move(callback)](rivlet::status status, const std::string&, smart_ref<value> result) {
            // Stays empty when the request fails or the reply has no string first element.
            std::string found;
            if (status == 0 && result->type() == rivlet::json::array_type && result->size() > 0 &&
                result->element(0)->type() == rivlet::json::string_type)
                found = result->element(0)->as_string();
            if (callback)
                callback(status, found);
        });
}

void daemon_stub::delete_value_for_key(const std::string& key, status_completion callback) {
    send_status(m::delete_value_for_key, params_of<m::delete_value_for_key>(key),
                "delete_value_for_key error %d (%s)", std::move(callback));
}

// The signal number is sent as given.
void daemon_stub::killall(std::int32_t signal_number, status_completion callback) {
    send_status(m::killall, params_of<m::killall>(signal_number), "killall error %d (%s)",
                std::move(callback));
}

void daemon_stub::ping(const std::string& user, const std::string& password, status_completion callback) {
    send_status(m::ping, params_of<m::ping>(user, password), "ping error %d (%s)", std::move(callback));
}

void daemon_stub::backup(const std::string& path, status_completion callback) {
    send_status(m::backup, params_of<m::backup>(path), "backup error %d (%s)", std::move(callback));
}

void daemon_stub::restore(const std::string& path, status_completion callback) {
    send_status(m::restore, params_of<m::restore>(path), "restore error %d (%s)", std::move(callback));
}

void daemon_stub::noop(status_completion callback) {
    send_status(m::noop, params_of<m::noop>(), "noop error %d (%s)", std::move(callback));
}

void daemon_stub::print_file_update(std::int64_t job_oid, std::int32_t state, std::int32_t native_job_id,
                                    status_completion callback) {
    // The job's oid goes out as a 64-bit JSON integer; state and native id as 32-bit values
    // widened the same way.
    send_status(m::print_file_update, params_of<m::print_file_update>(job_oid, state, native_job_id),
                "print_file_update() error %d (%s)", std::move(callback));
}

// Subscriptions store their callbacks after the request has gone out.
void daemon_stub::on_properties_changed(properties_callback changed, status_completion callback) {
    send_status(m::on_properties_changed, params_of<m::on_properties_changed>(),
                "on_properties_changed error %d (%s)", std::move(callback));
    // A second call replaces the stored callback; the notification handlers read it only when a
    // notification arrives.
    m_properties = std::move(changed);
}

void daemon_stub::on_namespaces_changed(update_callback<nomspace> updated, delete_callback deleted,
                                        status_completion callback) {
    send_status(m::on_namespaces_changed, params_of<m::on_namespaces_changed>(),
                "on_namespaces_changed error %d (%s)", std::move(callback));
    m_namespaces_updated = std::move(updated);
    // A null updated or deleted callback is allowed: the notification handlers check each before
    // calling it.
    m_namespaces_deleted = std::move(deleted);
}

void daemon_stub::on_services_changed(update_callback<service> updated, delete_callback deleted,
                                      status_completion callback) {
    send_status(m::on_services_changed, params_of<m::on_services_changed>(),
                "on_services_changed error %d (%s)", std::move(callback));
    m_services_updated = std::move(updated);
    m_services_deleted = std::move(deleted);
}

void daemon_stub::on_jobs_changed(std::uint32_t state_mask, std::int64_t start_after,
                                  update_callback<printer::job> updated, delete_callback deleted,
                                  status_completion callback) {
    // Only the mask and start point are sent; the callbacks themselves stay on this side.
    send_status(m::on_jobs_changed, params_of<m::on_jobs_changed>(state_mask, start_after),
                "on_jobs_changed error %d (%s)", std::move(callback));
    m_jobs_updated = std::move(updated);
    m_jobs_deleted = std::move(deleted);
}

void daemon_stub::set_springboard(bool flag, status_completion callback) {
    // The flag is sent as a JSON boolean.
    send_status(m::set_springboard, params_of<m::set_springboard>(flag), "set_springboard error %d (%s)",
                std::move(callback));
}

} // namespace tavrel
