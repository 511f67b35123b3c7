// The service API: login tokens, the method table that reads and checks each request's parameters and
// calls the daemon's operation, and the operations on settings, services, jobs and namespaces.
#include "api.h"

#include "airprint.h"
#include "configuration.h"
#include "daemon.h"
#include "logon_checks.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/logon.h"
#include "winapi/sysinfo.h"
#include "winapi/token.h"

#include <algorithm>
#include <functional>
#include <grp.h>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using rivlet::smart_ref;
using rivlet::json::value;

namespace tavrel::api {

namespace {

constexpr std::size_t token_bytes = 16;
// The longest DNS name.
constexpr std::size_t max_domain_name = 253;
// Groups whose members administer the machine.
const char* const administrator_groups[] = {"sudo", "wheel", "adm"};
// What task processes call: job states, discovered printers, their subscriptions, and noop. Each task
// reaches only its own part of this (task_may_call).
const std::set<std::string> task_methods = {
    methods::print_file_update.name,     methods::update_services.name,     methods::delete_services.name,
    methods::on_namespaces_changed.name, methods::on_services_changed.name, methods::noop.name};
// What only a discovery task calls.
const std::set<std::string> discovery_methods = {methods::update_services.name, methods::delete_services.name,
                                                 methods::on_namespaces_changed.name,
                                                 methods::on_services_changed.name};
// The printer types discovery keeps up to date: the spooler's own queues and its connections.
constexpr std::int32_t spooler_types = tavrel::printer::local_printer | tavrel::printer::network_printer;

struct holder {
    role kind = role::none;
    winapi::token account;
    task_scope scope;
    // The connection an administrator logged in on, the only one the token serves; null for a token
    // bound to none. Only compared: the token goes before its connection does.
    const rivlet::json::connection* connection = nullptr;
};

struct token_table {
    std::map<std::string, holder> roles;
};

token_table& tokens() {
    static token_table table;
    return table;
}

std::string random_token() {
    unsigned char bytes[token_bytes];
    if (!winapi::random_bytes(bytes, sizeof bytes))
        return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The holder of the token of the request being handled; null outside a request.
const holder* current_holder = nullptr;
// What another program's lock refused of the call being handled; null outside a call.
const rivlet::database::refusal_watch* current_refusals = nullptr;
// The connection of the call being run, which a call run again once the storage answers keeps; null
// outside a call.
rivlet::json::connection* calling_connection = nullptr;

// The connection the call being handled came on.
smart_ref<rivlet::json::connection> caller_connection() {
    if (calling_connection != nullptr)
        return smart_ref<rivlet::json::connection>(calling_connection);
    return rivlet::json::connection::current();
}

std::string issue(role kind, const winapi::token& account, const task_scope& scope,
                  const rivlet::json::connection* connection = nullptr) {
    const std::string token = random_token();
    if (token.empty()) {
        RV_LOG(rivlet::log::error, "no random bytes for a login token");
        return token;
    }
    tokens().roles[token] = holder{kind, account, scope, connection};
    return token;
}

// Whether the caller may use the token on the connection its request came on.
bool serves_connection(const holder& caller) {
    return caller.connection == nullptr || caller.connection == rivlet::json::connection::current().get();
}

// A connection whose peer has proved itself takes any number of messages of a real call's size from
// now on.
void take_full_messages(rivlet::json::connection* proved) {
    if (proved != nullptr)
        proved->admit(message_limit);
}

// A whole decimal number above 0 that fits in 64 bits; 0 for anything else.
std::int64_t positive_number(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(text);
}

} // namespace

task_scope scope_of_task(const std::vector<std::string>& arguments) {
    task_scope scope;
    if (arguments.empty())
        return scope;
    const std::string& task = arguments.front();
    if (task == "--print-file") {
        // Outside text (the job's name, its format) may read "--id" too, but it all comes before the
        // job's own id, and only numbers and flags come after it: the last "--id" is the service's.
        for (std::size_t at = arguments.size(); at-- > 1;)
            if (arguments[at - 1] == "--id") {
                scope.job = positive_number(arguments[at]);
                break;
            }
    } else if (task == "--discover-printers" && arguments.size() > 1) {
        scope.discovery_types = static_cast<std::int32_t>(positive_number(arguments[1]) & spooler_types);
    }
    return scope;
}

std::string issue_task_token(const task_scope& scope) {
    return issue(role::task, winapi::token(), scope);
}

std::string issue_administrator_token(const winapi::token& account) {
    return issue(role::administrator, account, task_scope());
}

std::string issue_administrator_token(const winapi::token& account,
                                      const smart_ref<rivlet::json::connection>& connection) {
    if (!connection || !connection->stream() || !connection->stream()->is_open())
        return std::string();
    auto& roles = tokens().roles;
    for (auto at = roles.begin(); at != roles.end();)
        at = at->second.connection == connection.get() ? roles.erase(at) : std::next(at);
    const std::string token = issue(role::administrator, account, task_scope(), connection.get());
    if (!token.empty()) {
        connection->on_close(nullptr, [token] { revoke_token(token); });
        take_full_messages(connection.get());
    }
    return token;
}

void revoke_token(const std::string& token) {
    tokens().roles.erase(token);
}

role role_of(const std::string& token) {
    if (token.empty())
        return role::none;
    const auto found = tokens().roles.find(token);
    return found == tokens().roles.end() ? role::none : found->second.kind;
}

namespace {

// SQLite's primary codes of a disk that refuses a write other than for want of room: an I/O error, a
// file it cannot open, a read-only file, damage it found, a transaction it ended after one of those.
bool disk_refused(int code) {
    switch (code & 0xFF) {
    case 4:  // SQLITE_ABORT
    case 8:  // SQLITE_READONLY
    case 10: // SQLITE_IOERR
    case 11: // SQLITE_CORRUPT
    case 14: // SQLITE_CANTOPEN
    case 26: // SQLITE_NOTADB
        return true;
    default:
        return false;
    }
}

} // namespace

rivlet::status unstored(const std::string& change, const std::string& cause) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    std::string ignored;
    return unstored(change, database ? database->last_failure(ignored) : 0, cause);
}

rivlet::status unstored(const std::string& change, int code, const std::string& cause) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if ((current_refusals != nullptr && current_refusals->refused()) ||
        daemon_impl::another_programs_lock(code))
        return storage_busy;
    if ((database && database->short_of_room()) || (code & 0xFF) == 13 /* SQLITE_FULL */) {
        RV_LOG(rivlet::log::error, "unable to %s: %s (%s)", change.c_str(), storage_full_message,
               cause.empty() ? "database or disk is full" : cause.c_str());
        return storage_full;
    }
    if (disk_refused(code)) {
        RV_LOG(rivlet::log::error, "unable to %s: %s (%s)", change.c_str(), storage_failing_message,
               cause.empty() ? "disk I/O error" : cause.c_str());
        return storage_failing;
    }
    RV_LOG(rivlet::log::error, "unable to %s (%s)", change.c_str(),
           cause.empty() ? "the database refused it" : cause.c_str());
    return rivlet::error::internal_error;
}

std::string& unconfirmed_cancel_words() {
    static std::string words;
    return words;
}

std::string error_message(rivlet::status status) {
    if (status == cancel_unconfirmed && !unconfirmed_cancel_words().empty())
        return unconfirmed_cancel_words();
    if (status == cancel_unconfirmed)
        return "the printer has not yet told whether the job is canceled";
    if (status == storage_full)
        return storage_full_message;
    if (status == storage_busy)
        return storage_busy_message;
    if (status == storage_failing)
        return storage_failing_message;
    return rivlet::status_string(status);
}

rivlet::status stored_change(const std::function<rivlet::status(std::string& what)>& change) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return rivlet::error::internal_error;
    const rivlet::database::quiet_failures quiet(database);
    std::string what = "store the change";
    rivlet::database::write_set writes;
    std::string cause;
    if (const int begun = writes.begun()) {
        database->last_failure(cause);
        return unstored(what, begun, cause);
    }
    const rivlet::status status = change(what);
    if (status == write_refused) {
        const int code = writes.drop();
        database->last_failure(cause);
        return unstored(what, code != 0 ? code : 1 /* SQLITE_ERROR */, cause);
    }
    if (const int stored = writes.commit()) {
        database->last_failure(cause);
        return unstored(what, stored, cause);
    }
    return status;
}

bool allows(role holder, const std::string& method) {
    switch (holder) {
    case role::administrator:
        return true;
    case role::task:
        return task_methods.count(method) != 0;
    default:
        return false;
    }
}

refusal_hold& login_refusal_hold() {
    static refusal_hold hold = [](std::chrono::steady_clock::time_point started,
                                  std::function<void()> answer) {
        rivlet::runloop::instance()->dispatch_after(winapi::logon_refusal_wait_ms(started),
                                                    [answer = std::move(answer)](void*) { answer(); });
    };
    return hold;
}

// Runs on the logon workers too: the group database is read with the reentrant call.
bool is_administrator(const std::string& user) {
    winapi::token account;
    if (winapi::token_for_user(user, account) != winapi::ERROR_SUCCESS)
        return false;
    if (account.uid == 0)
        return true;
    std::vector<char> buffer(64 * 1024);
    for (const char* name : administrator_groups) {
        ::group record{};
        ::group* entry = nullptr;
        if (::getgrnam_r(name, &record, buffer.data(), buffer.size(), &entry) != 0 || entry == nullptr)
            continue;
        for (std::uint32_t gid : account.groups)
            if (gid == entry->gr_gid)
                return true;
    }
    return false;
}

namespace {

using reply_function = rivlet::json::connection::reply_function;
using params_ref = smart_ref<value>;

daemon_impl::status_completion status_reply(const reply_function& reply) {
    return [reply](int status) {
        if (status == rivlet::error::none)
            reply(rivlet::json::make_object(), false);
        else
            reply(rivlet::json::make_error(reply_code(status), error_message(status)), false);
    };
}

template <class T>
void reply_value(const reply_function& reply, int status, const T& result) {
    if (status != rivlet::error::none) {
        reply(rivlet::json::make_error(reply_code(status), error_message(status)), false);
        return;
    }
    const smart_ref<value> message = rivlet::json::make_object();
    (*message)["result"]->push_back(rivlet::json::make_value(result));
    reply(message, false);
}

daemon_impl::text_completion text_reply(const reply_function& reply) {
    return [reply](int status, const std::string& text) { reply_value(reply, status, text); };
}

daemon_impl::integer_completion integer_reply(const reply_function& reply) {
    return [reply](int status, long long number) {
        reply_value(reply, status, static_cast<std::int64_t>(number));
    };
}

// A parameter by position, numbered from 1; the caller has checked the count.
smart_ref<value> param(const params_ref& params, std::size_t number) {
    return params->element(number - 1);
}

bool is(const smart_ref<value>& parameter, std::int32_t type) {
    return parameter && parameter->type() == type;
}

// Whether every parameter whose kind the table checks has its JSON type; the count is already right.
bool well_typed(const method& called, const params_ref& params) {
    for (std::size_t number = 1; number <= called.count(); ++number) {
        const std::int32_t wanted = json_type_of(called.at(number));
        if (wanted >= 0 && !is(param(params, number), wanted))
            return false;
    }
    return true;
}

// The scalar parameter numbered N of the method, as the table declares it; its JSON type has been
// checked where the table checks it.
template <const method& M, std::size_t N>
argument_t<M.at(N)> arg(const params_ref& params) {
    static_assert(N >= 1 && N <= M.count(), "no such parameter");
    constexpr parameter kind = M.at(N);
    const smart_ref<value> given = param(params, N);
    if constexpr (kind == parameter::string) {
        return given->as_string();
    } else if constexpr (kind == parameter::loose_string) {
        return is(given, rivlet::json::string_type) ? given->as_string() : std::string();
    } else if constexpr (kind == parameter::int32) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(given->as_integer()));
    } else if constexpr (kind == parameter::bits32) {
        return static_cast<std::uint32_t>(given->as_integer());
    } else if constexpr (kind == parameter::int64) {
        return given->as_integer();
    } else if constexpr (kind == parameter::boolean) {
        return given->as_boolean();
    } else if constexpr (kind == parameter::proxy) {
        return rivlet::make_ref<rivlet::proxy>(*given);
    } else {
        static_assert(kind == parameter::string, "read lists with their own readers");
    }
}

// Each element of an array through the model's JSON constructor; false when it is not an array.
template <class List, class Make>
bool read_list(const smart_ref<value>& parameter, List& list, Make make) {
    if (!is(parameter, rivlet::json::array_type))
        return false;
    for (std::size_t i = 0; i < parameter->size(); ++i) {
        auto built = make(*parameter->element(i));
        if (built)
            list.push_back(built);
    }
    return true;
}

bool read_services(const smart_ref<value>& parameter, daemon_impl::service_list& list) {
    return read_list(parameter, list, [](value& element) { return tavrel::service::from_json(element); });
}

bool read_jobs(const smart_ref<value>& parameter, daemon_impl::job_list& list) {
    return read_list(parameter, list,
                     [](value& element) { return rivlet::make_ref<tavrel::printer::job>(element); });
}

bool read_namespaces(const smart_ref<value>& parameter, daemon_impl::namespace_list& list) {
    return read_list(parameter, list,
                     [](value& element) { return rivlet::make_ref<tavrel::nomspace>(element); });
}

// A member the domain's JSON form names: absent, or a string.
bool text_or_absent(value& element, const char* member) {
    return !element.has_key(member) || is(element[member], rivlet::json::string_type);
}

// The directory-service domains of set_directory_services: null (the client's empty list) or an array
// of objects, each named by a host name (it is written after the user names of its accounts), its
// administrator's name and password strings. False for anything else, with list left incomplete.
bool read_domains(const smart_ref<value>& parameter, daemon_impl::domain_list& list) {
    if (is(parameter, rivlet::json::null_type))
        return true;
    if (!is(parameter, rivlet::json::array_type))
        return false;
    for (std::size_t i = 0; i < parameter->size(); ++i) {
        const smart_ref<value> element = parameter->element(i);
        if (!is(element, rivlet::json::object_type) || !element->has_key("name") ||
            !is((*element)["name"], rivlet::json::string_type) ||
            !text_or_absent(*element, "admin-username") || !text_or_absent(*element, "admin-password"))
            return false;
        const std::string name = (*element)["name"]->as_string();
        if (name.empty() || name.size() > max_domain_name ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
                std::string::npos)
            return false;
        list.push_back(rivlet::make_ref<rivlet::ldap::domain>(*element));
    }
    return true;
}

bool is_task(const holder* caller) {
    return caller != nullptr && caller->kind == role::task;
}

// Whether a task of this scope ever makes the call: a print task reports, a discovery task keeps the
// spooler's printers, every task may ask whether the service is there.
bool task_may_call(const task_scope& scope, const std::string& method) {
    if (method == methods::noop.name)
        return true;
    if (method == methods::print_file_update.name)
        return scope.job != 0;
    return scope.discovery_types != 0 && discovery_methods.count(method) != 0;
}

// The one answer to a task that reaches past its own task, logged once. The connection stays: the task
// may still have its own work to report.
void refuse_task(const reply_function& reply, const std::string& method, const std::string& why) {
    RV_LOG(rivlet::log::warning, "refused '%s' to a task: %s", rivlet::log_text(method).c_str(), why.c_str());
    reply(rivlet::json::make_error(rivlet::error::not_authorized,
                                   rivlet::status_string(rivlet::error::not_authorized)),
          false);
}

bool is_spooler_printer(const tavrel::printer& row, const task_scope& scope) {
    return (row.type == tavrel::printer::local_printer || row.type == tavrel::printer::network_printer) &&
           (row.type & scope.discovery_types) != 0 && row.virtual_kind() == tavrel::printer::spooler;
}

// Why a discovery task may not write this received service, or empty when it may. Discovery only
// adds, updates and removes the spooler's printers of its own types; where a printer's documents go
// (folder, program, kind), its secure flag, its identity and its other settings stay the
// administrator's.
std::string discovery_refusal(const task_scope& scope, const tavrel::service& received, bool deleting) {
    const auto* fresh = dynamic_cast<const tavrel::printer*>(&received);
    if (fresh == nullptr)
        return "not a printer";
    if (received.oid == 0) {
        if (deleting)
            return std::string();
        if (!is_spooler_printer(*fresh, scope))
            return "a new printer that is not a spooler printer of the task's types";
        if (!fresh->directory.empty() || fresh->secure || !fresh->attributes.empty())
            return "a new printer with a folder, a secure flag or attributes";
        if (fresh->uuid.empty() || tavrel::service::find_by_uuid(fresh->uuid))
            return "a new printer with another printer's uuid";
        return std::string();
    }
    const smart_ref<tavrel::service> found = tavrel::service::find(received.oid);
    if (!found)
        return std::string(); // the operation passes over it
    const auto* stored = dynamic_cast<const tavrel::printer*>(found.get());
    if (stored == nullptr || !is_spooler_printer(*stored, scope))
        return "printer " + std::to_string(received.oid) + " is not a spooler printer of the task's types";
    if (deleting)
        return std::string();
    if (!is_spooler_printer(*fresh, scope))
        return "printer " + std::to_string(received.oid) + " would leave the spooler's printers";
    const bool settings_kept = fresh->directory == stored->directory && fresh->secure == stored->secure &&
                               fresh->attributes == stored->attributes && fresh->uuid == stored->uuid &&
                               fresh->name == stored->name && fresh->klass == stored->klass &&
                               fresh->display_name == stored->display_name &&
                               fresh->visible == stored->visible && fresh->auto_enable == stored->auto_enable;
    if (!settings_kept)
        return "printer " + std::to_string(received.oid) + " would change a setting discovery never sets";
    return std::string();
}

// The body of one method after the common checks (token, count, the table's types): answers through
// reply, or returns false when it cannot go on (a subscription outside a connection).
using body = std::function<bool(daemon_impl& daemon, const params_ref& params, const reply_function& reply)>;

// The calls that run once whatever they read: a login and the checks of a password, a task's report
// (its job's completion would hear it twice), and what touches no stored row. A subscription whose
// first list was refused is not made, and runs again as other calls do.
const std::set<std::string> runs_once = {
    methods::login.name,           methods::ping.name,
    methods::killall.name,         methods::noop.name,
    methods::restore.name,         methods::print_file_update.name,
    methods::set_springboard.name,
};

// One call, its checks passed. When another program's lock refused a read or write of it and it
// answered at once, it answered without the database: that answer is dropped, and the call runs again
// once the database may answer, until the storage limit has passed since its first refusal (then
// storage_busy). Its connection reads nothing further meanwhile: one client has one call waiting.
void run_call(daemon_impl* target, const body& run, const params_ref& params, const reply_function& reply,
              const holder& calling, const std::string& token,
              const smart_ref<rivlet::json::connection>& from, std::int64_t first_refused) {
    struct attempt {
        bool running = true;
        bool answered = false;
        smart_ref<value> message;
        bool close = false;
    };
    const auto made = std::make_shared<attempt>();
    const reply_function taken = [made, reply](smart_ref<value> message, bool close) {
        if (!made->running)
            return reply(std::move(message), close);
        made->answered = true;
        made->message = std::move(message);
        made->close = close;
    };
    const rivlet::database::refusal_watch watch;
    current_holder = &calling;
    current_refusals = &watch;
    calling_connection = from.get();
    const bool read = run(*target, params, taken);
    calling_connection = nullptr;
    current_refusals = nullptr;
    current_holder = nullptr;
    made->running = false;
    if (!read) {
        rivlet::json::server::reply_error(reply, rivlet::error::invalid);
        return;
    }
    if (!made->answered)
        return; // answered later, by work that waits on its own
    if (!watch.refused())
        return reply(made->message, made->close);
    if (first_refused == 0)
        first_refused = rivlet::runloop::clock();
    if (from)
        from->hold_reading();
    rivlet::database::when_storage_answers(
        first_refused, [target, run, params, reply, calling, token, first_refused, from](bool answers) {
            // A caller that left, or whose token ended meanwhile, is not served.
            const bool caller_there = from && from->stream() && from->stream()->is_open() &&
                                      (token.empty() || tokens().roles.count(token) != 0);
            if (caller_there && !answers)
                reply(rivlet::json::make_error(tavrel::api::storage_busy, tavrel::api::storage_busy_message),
                      false);
            else if (caller_there)
                run_call(target, run, params, reply, calling, token, from, first_refused);
            if (from)
                from->release_reading();
        });
}

void bind_method(daemon_impl& daemon, const method& called, body run) {
    daemon_impl* const target = &daemon;
    const std::string name = called.name;
    const std::int32_t count = static_cast<std::int32_t>(called.count());
    const bool takes_token = called.takes_token();
    rivlet::json::server::bind(
        name, count,
        [target, &called, name, count, takes_token, run](params_ref params, reply_function reply) {
            // Positional reads only: anything but an array of exactly count entries is refused before a
            // read could go past its end.
            if (!is(params, rivlet::json::array_type) || params->size() != static_cast<std::size_t>(count)) {
                rivlet::json::server::reply_error(reply, rivlet::error::invalid);
                return;
            }
            const holder* caller = nullptr;
            if (takes_token) {
                const smart_ref<value> token = param(params, 1);
                if (is(token, rivlet::json::string_type)) {
                    const auto found = tokens().roles.find(token->as_string());
                    if (found != tokens().roles.end())
                        caller = &found->second;
                }
                if (!caller || !allows(caller->kind, name) || !serves_connection(*caller)) {
                    RV_LOG(rivlet::log::warning, "refused '%s' without a valid login token",
                           rivlet::log_text(name).c_str());
                    rivlet::json::server::reply_error(reply, rivlet::error::not_authorized);
                    return;
                }
                take_full_messages(rivlet::json::connection::current().get());
                if (is_task(caller) && !task_may_call(caller->scope, name)) {
                    refuse_task(reply, name, "not a call of its task");
                    return;
                }
            }
            if (!well_typed(called, params)) {
                rivlet::json::server::reply_error(reply, rivlet::error::invalid);
                return;
            }
            // A copy: the operation may end the token's life (a task that ends while it runs).
            const holder calling = caller ? *caller : holder();
            if (runs_once.count(name) != 0) {
                current_holder = &calling;
                const bool read = run(*target, params, reply);
                current_holder = nullptr;
                if (!read)
                    rivlet::json::server::reply_error(reply, rivlet::error::invalid);
                return;
            }
            run_call(target, run, params, reply, calling,
                     caller ? param(params, 1)->as_string() : std::string(),
                     rivlet::json::connection::current(), 0);
        });
}

// The services of update_services or delete_services; a task's list is checked whole before any of it
// is written.
body services_method(void (daemon_impl::*operation)(const daemon_impl::service_list&,
                                                    daemon_impl::status_completion),
                     bool deleting) {
    return [operation, deleting](daemon_impl& daemon, const params_ref& params, const reply_function& reply) {
        daemon_impl::service_list list;
        if (!read_services(param(params, 2), list))
            return false;
        if (is_task(current_holder))
            for (const smart_ref<tavrel::service>& received : list) {
                const std::string why = discovery_refusal(current_holder->scope, *received, deleting);
                if (!why.empty()) {
                    refuse_task(
                        reply, deleting ? methods::delete_services.name : methods::update_services.name, why);
                    return true;
                }
            }
        (daemon.*operation)(list, status_reply(reply));
        return true;
    };
}

template <class List, class Operation>
body list_method(bool (*read)(const smart_ref<value>&, List&), Operation operation) {
    return [read, operation](daemon_impl& daemon, const params_ref& params, const reply_function& reply) {
        List list;
        if (!read(param(params, 2), list))
            return false;
        (daemon.*operation)(list, status_reply(reply));
        return true;
    };
}

template <class T>
void send_rows(const smart_ref<rivlet::json::connection>& to, const char* method,
               const std::list<smart_ref<T>>& rows) {
    const smart_ref<value> message = rivlet::json::make_object();
    (*message)["method"]->assign(value(method));
    const smart_ref<value> array = rivlet::json::make_array();
    for (const smart_ref<T>& row : rows) {
        const smart_ref<value> item = rivlet::json::make_object();
        row->to_json(*item);
        array->push_back(item);
    }
    (*message)["params"]->push_back(array);
    to->send_notification(message);
}

void send_oids(const smart_ref<rivlet::json::connection>& to, const char* method,
               const std::list<std::int64_t>& oids) {
    const smart_ref<value> message = rivlet::json::make_object();
    (*message)["method"]->assign(value(method));
    const smart_ref<value> array = rivlet::json::make_array();
    for (std::int64_t oid : oids)
        array->push_back(rivlet::json::make_value(oid));
    (*message)["params"]->push_back(array);
    to->send_notification(message);
}

template <class T>
daemon_impl::update_callback<T> updates_to(const smart_ref<rivlet::json::connection>& to,
                                           const char* method) {
    return [to, method](const std::list<smart_ref<T>>& rows) { send_rows(to, method, rows); };
}

// The namespaces as a task sees them: without the credentials a Cloud Print account keeps in its URI's
// query and in its attributes, which no task needs and a task's user could read.
daemon_impl::update_callback<tavrel::nomspace>
namespaces_to_task(const smart_ref<rivlet::json::connection>& to) {
    return [to](const std::list<smart_ref<tavrel::nomspace>>& rows) {
        std::list<smart_ref<tavrel::nomspace>> shown;
        for (const smart_ref<tavrel::nomspace>& row : rows) {
            value text;
            row->to_json(text);
            const smart_ref<tavrel::nomspace> copy = rivlet::make_ref<tavrel::nomspace>(text);
            copy->attributes.clear();
            if (copy->uri)
                copy->uri->query.clear();
            shown.push_back(copy);
        }
        send_rows(to, notifications::update_namespaces, shown);
    };
}

daemon_impl::delete_callback deletes_to(const smart_ref<rivlet::json::connection>& to, const char* method) {
    return [to, method](const std::list<std::int64_t>& oids) { send_oids(to, method, oids); };
}

void connect_request_hooks(daemon_impl& daemon) {
    daemon.requests.notify_others = [](const smart_ref<value>& notification) {
        const smart_ref<rivlet::json::connection> caller = rivlet::json::connection::current();
        for (const smart_ref<rivlet::json::connection>& other : rivlet::json::server::connections())
            if (other.get() != caller.get())
                other->send(notification);
    };
    daemon.requests.current_connection = []() -> smart_ref<rivlet::object> { return caller_connection(); };
    // Files are read and written for the administrator who logged in; tasks name none.
    daemon.requests.current_client = [](winapi::token& account) {
        if (!current_holder || current_holder->kind != role::administrator)
            return false;
        account = current_holder->account;
        return true;
    };
}

} // namespace

void install(daemon_impl& daemon) {
    using d = daemon_impl;
    namespace m = methods;
    connect_request_hooks(daemon);
    // Anyone on the machine may connect: until a login, a connection takes only what a login needs.
    rivlet::json::server::limit_new_connections(
        {login_message_limit, login_messages, login_bytes, login_first});

    bind_method(daemon, m::login, [](d& daemon, const params_ref& params, const reply_function& reply) {
        // A login shares its busy code with a busy storage but not its words: its check was not made.
        daemon.login(arg<m::login, 1>(params), arg<m::login, 2>(params),
                     [reply](int status, const std::string& token) {
                         if (status == rivlet::error::exceeded_limit)
                             reply(rivlet::json::make_error(status, rivlet::status_string(status)), false);
                         else
                             reply_value(reply, status, token);
                     });
        return true;
    });
    bind_method(daemon, m::set_directory_services,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    d::domain_list domains;
                    // A list that is not whole changes nothing: a stray value never clears the domains.
                    if (!read_domains(param(params, 2), domains)) {
                        status_reply(reply)(rivlet::error::bad_parameters);
                        return true;
                    }
                    daemon.set_directory_services(domains, [reply](int status) {
                        if (status != rivlet::error::none) {
                            status_reply(reply)(status);
                            return;
                        }
                        const smart_ref<value> message = rivlet::json::make_object();
                        (*message)["result"]->assign(value());
                        reply(message, false);
                    });
                    return true;
                });
    bind_method(daemon, m::set_proxy, [](d& daemon, const params_ref& params, const reply_function& reply) {
        daemon.set_proxy(arg<m::set_proxy, 2>(params), status_reply(reply));
        return true;
    });
    bind_method(daemon, m::set_log_level,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    daemon.set_log_level(arg<m::set_log_level, 2>(params), status_reply(reply));
                    return true;
                });
    bind_method(daemon, m::update_services, services_method(&d::update_services, false));
    bind_method(daemon, m::refresh_services, [](d& daemon, const params_ref&, const reply_function& reply) {
        daemon.refresh_services(status_reply(reply));
        return true;
    });
    bind_method(daemon, m::delete_services, services_method(&d::delete_services, true));
    bind_method(daemon, m::update_jobs, list_method(read_jobs, &d::update_jobs));
    bind_method(daemon, m::delete_jobs, list_method(read_jobs, &d::delete_jobs));
    bind_method(daemon, m::update_namespaces, list_method(read_namespaces, &d::update_namespaces));
    bind_method(daemon, m::delete_namespaces, list_method(read_namespaces, &d::delete_namespaces));
    bind_method(daemon, m::store_integer_for_key,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    daemon.store_integer_for_key(
                        arg<m::store_integer_for_key, 2>(params), arg<m::store_integer_for_key, 3>(params),
                        arg<m::store_integer_for_key, 4>(params), status_reply(reply));
                    return true;
                });
    bind_method(daemon, m::store_string_for_key,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    daemon.store_string_for_key(arg<m::store_string_for_key, 2>(params),
                                                arg<m::store_string_for_key, 3>(params),
                                                arg<m::store_string_for_key, 4>(params), status_reply(reply));
                    return true;
                });
    bind_method(daemon, m::retrieve_integer_for_key,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    daemon.retrieve_integer_for_key(arg<m::retrieve_integer_for_key, 2>(params),
                                                    integer_reply(reply));
                    return true;
                });
    bind_method(daemon, m::retrieve_string_for_key,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    daemon.retrieve_string_for_key(arg<m::retrieve_string_for_key, 2>(params),
                                                   text_reply(reply));
                    return true;
                });
    bind_method(daemon, m::delete_value_for_key,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    daemon.delete_value_for_key(arg<m::delete_value_for_key, 2>(params), status_reply(reply));
                    return true;
                });
    bind_method(daemon, m::killall, [](d& daemon, const params_ref& params, const reply_function& reply) {
        daemon.killall(arg<m::killall, 2>(params), status_reply(reply));
        return true;
    });
    bind_method(daemon, m::ping, [](d& daemon, const params_ref& params, const reply_function& reply) {
        daemon.ping(arg<m::ping, 2>(params), arg<m::ping, 3>(params), status_reply(reply));
        return true;
    });
    bind_method(daemon, m::backup, [](d& daemon, const params_ref& params, const reply_function& reply) {
        daemon.backup(arg<m::backup, 2>(params), status_reply(reply));
        return true;
    });
    bind_method(daemon, m::restore, [](d& daemon, const params_ref& params, const reply_function& reply) {
        daemon.restore(arg<m::restore, 2>(params), status_reply(reply));
        return true;
    });
    bind_method(daemon, m::noop, [](d& daemon, const params_ref&, const reply_function& reply) {
        daemon.noop(status_reply(reply));
        return true;
    });
    bind_method(daemon, m::print_file_update,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    const std::int64_t job = arg<m::print_file_update, 2>(params);
                    if (is_task(current_holder) && job != current_holder->scope.job) {
                        refuse_task(reply, m::print_file_update.name, "another task's job");
                        return true;
                    }
                    daemon.print_file_update(job, arg<m::print_file_update, 3>(params),
                                             arg<m::print_file_update, 4>(params), status_reply(reply));
                    return true;
                });
    bind_method(daemon, m::on_properties_changed,
                [](d& daemon, const params_ref&, const reply_function& reply) {
                    const smart_ref<rivlet::json::connection> to = caller_connection();
                    daemon.on_properties_changed(
                        [to](const smart_ref<value>& properties) {
                            const smart_ref<value> message = rivlet::json::make_object();
                            (*message)["method"]->assign(value(notifications::properties_changed));
                            (*message)["params"]->push_back(properties);
                            if (to)
                                to->send_notification(message);
                        },
                        status_reply(reply));
                    return true;
                });
    bind_method(
        daemon, m::on_namespaces_changed, [](d& daemon, const params_ref&, const reply_function& reply) {
            const smart_ref<rivlet::json::connection> to = caller_connection();
            if (!to)
                return false;
            daemon.on_namespaces_changed(
                is_task(current_holder) ? namespaces_to_task(to)
                                        : updates_to<tavrel::nomspace>(to, notifications::update_namespaces),
                deletes_to(to, notifications::delete_namespaces), status_reply(reply));
            return true;
        });
    bind_method(
        daemon, m::on_services_changed, [](d& daemon, const params_ref&, const reply_function& reply) {
            const smart_ref<rivlet::json::connection> to = caller_connection();
            if (!to)
                return false;
            daemon.on_services_changed(updates_to<tavrel::service>(to, notifications::update_services),
                                       deletes_to(to, notifications::delete_services), status_reply(reply));
            return true;
        });
    bind_method(
        daemon, m::on_jobs_changed, [](d& daemon, const params_ref& params, const reply_function& reply) {
            const smart_ref<rivlet::json::connection> to = caller_connection();
            if (!to)
                return false;
            daemon.on_jobs_changed(arg<m::on_jobs_changed, 2>(params), arg<m::on_jobs_changed, 3>(params),
                                   updates_to<tavrel::printer::job>(to, notifications::update_jobs),
                                   deletes_to(to, notifications::delete_jobs), status_reply(reply));
            return true;
        });
    bind_method(daemon, m::set_springboard,
                [](d& daemon, const params_ref& params, const reply_function& reply) {
                    daemon.set_springboard(arg<m::set_springboard, 2>(params), status_reply(reply));
                    return true;
                });
}

} // namespace tavrel::api

// ---- the operations behind the method table

namespace {

smart_ref<configuration> load_settings() {
    return rivlet::database::object::find<configuration>();
}

void complete(const daemon_impl::status_completion& completion, int status) {
    if (completion)
        completion(status);
}

// Whether the row removal just run was made: stored, or held in the transaction that a reader keeps
// from the file, which every read sees. Otherwise nothing was removed, and cause has the database's
// words.
bool removal_made(std::string& cause) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    return database && database->last_failure(cause) == 0;
}

// The settings row written as a client's change: stored, or refused with nothing changed.
int save_settings(const smart_ref<configuration>& settings) {
    return tavrel::api::stored_change([&settings](std::string& what) -> rivlet::status {
        what = "store the settings";
        return settings->save(false) ? rivlet::error::none : tavrel::api::write_refused;
    });
}

} // namespace

// Only an administrator of this machine, proven by the password, gets a token, which serves the
// connection that logged in. The password is checked off the run loop, and the connection reads no
// further request until the answer is out, so one connection has one check under way at a time. A check
// that was not made (too many under way) is answered at once with exceeded_limit, never as a refusal:
// the password may be right. The log says why a login was refused, never the password.
void daemon_impl::login(const std::string& user, const std::string& password, text_completion completion) {
    RV_LOG(rivlet::log::info, "username = %s", rivlet::log_text(user).c_str());
    const auto started = std::chrono::steady_clock::now();
    const smart_ref<rivlet::json::connection> from = rivlet::json::connection::current();
    if (from)
        from->hold_reading();
    const auto answer = [from, completion](int status, const std::string& token) {
        if (completion)
            completion(status, token);
        if (from)
            from->release_reading();
    };
    // This machine's own programs (the settings window) are never locked out by other clients' guesses.
    const winapi::logon_client client = tavrel::logon_checks::logon_client_of(from ? from->peer() : nullptr);
    tavrel::logon_checks::run(
        client.key,
        [client, user, password] {
            winapi::logon_outcome outcome =
                winapi::logon_from(client, user, password, winapi::logon_kind::interactive);
            if (outcome.error == winapi::ERROR_SUCCESS && !tavrel::api::is_administrator(user))
                outcome.error = winapi::ERROR_ACCESS_DENIED;
            return outcome;
        },
        [user, key = client.key, started, from, answer](const winapi::logon_outcome& outcome) {
            const char* const address = key.empty() ? "an unknown address" : key.c_str();
            if (outcome.error == winapi::ERROR_BUSY) {
                RV_LOG(rivlet::log::warning, "login of '%s' from %s not checked: %s",
                       rivlet::log_text(user).c_str(), address,
                       tavrel::logon_checks::refusal_reason(outcome));
                answer(rivlet::error::exceeded_limit, std::string());
                return;
            }
            if (outcome.error != winapi::ERROR_SUCCESS) {
                RV_LOG(rivlet::log::warning, "login refused for '%s' from %s: %s",
                       rivlet::log_text(user).c_str(), address,
                       tavrel::logon_checks::refusal_reason(outcome));
                // Every refusal, whatever refused it, is answered on the same schedule.
                tavrel::api::login_refusal_hold()(
                    started, [answer] { answer(rivlet::error::not_authorized, std::string()); });
                return;
            }
            const std::string token = tavrel::api::issue_administrator_token(outcome.account, from);
            answer(token.empty() ? rivlet::error::internal_error : rivlet::error::none, token);
        });
}

void daemon_impl::set_directory_services(const domain_list& domains, status_completion completion) {
    const smart_ref<configuration> settings = load_settings();
    if (!settings) {
        complete(completion, rivlet::error::internal_error);
        return;
    }
    settings->set_domains(domains);
    complete(completion, save_settings(settings));
}

void daemon_impl::set_proxy(const smart_ref<rivlet::proxy>& proxy, status_completion completion) {
    const smart_ref<configuration> settings = load_settings();
    if (!settings) {
        complete(completion, rivlet::error::internal_error);
        return;
    }
    // The process's proxy changes with the setting: a setting that is not stored leaves it as it was.
    const smart_ref<rivlet::proxy> before = rivlet::proxy::current();
    settings->set_proxy(proxy);
    const int status = save_settings(settings);
    if (status != rivlet::error::none)
        rivlet::proxy::set_current(before);
    complete(completion, status);
}

void daemon_impl::set_log_level(std::int32_t level, status_completion completion) {
    const smart_ref<configuration> settings = load_settings();
    if (!settings) {
        complete(completion, rivlet::error::internal_error);
        return;
    }
    if (level == settings->log_level()) {
        complete(completion, save_settings(settings));
        return;
    }
    // The process's level changes with the setting: a setting that is not stored leaves it as it was.
    const int before = rivlet::get_log_level();
    rivlet::log::set_level(level);
    settings->set_log_level(level);
    const int status = save_settings(settings);
    if (status != rivlet::error::none)
        rivlet::log::set_level(before);
    complete(completion, status);
}

// The services are stored together, or none of them: a service that is not found is passed over, told in
// the log, and the others are stored.
void daemon_impl::update_services(const service_list& services, status_completion completion) {
    std::vector<smart_ref<tavrel::service>> created;
    const rivlet::status status = tavrel::api::stored_change([&](std::string& what) -> rivlet::status {
        int found_all = rivlet::error::none;
        created.clear();
        for (const smart_ref<tavrel::service>& received : services) {
            if (received->oid != 0) {
                const smart_ref<tavrel::service> stored = tavrel::service::find(received->oid);
                if (!stored) {
                    RV_LOG(rivlet::log::error, "unable to look service up with oid '%lld'",
                           static_cast<long long>(received->oid));
                    found_all = rivlet::error::internal_error;
                    continue;
                }
                stored->update_from(*received);
                normalize_display_name(*stored);
                what = "store service '" + rivlet::log_text(stored->display_name) + "'";
                if (!stored->save(true))
                    return tavrel::api::write_refused;
                continue;
            }
            normalize_display_name(*received);
            what = "store new service '" + rivlet::log_text(received->display_name) + "'";
            if (!received->save(true))
                return tavrel::api::write_refused;
            created.push_back(received);
            if (!received->auto_enable)
                continue;
            // Read every row first: a save while the query still walks the table could meet it again.
            std::list<smart_ref<tavrel::nomspace>> namespaces;
            for (tavrel::nomspace::cursor rows = tavrel::nomspace::all(); rows.get(); rows.next())
                namespaces.push_back(rows.get());
            for (const smart_ref<tavrel::nomspace>& row : namespaces) {
                if (row->selected_services.insert(received->oid).second)
                    row->dirty = true;
                if (!row->save(false))
                    return tavrel::api::write_refused;
            }
        }
        return found_all;
    });
    // Nothing of a refused change stays, not the oids the new rows had taken either.
    const bool stored = status == rivlet::error::none || status == rivlet::error::internal_error;
    for (const smart_ref<tavrel::service>& made : created) {
        if (stored)
            RV_LOG(rivlet::log::info, "created new service '%s'",
                   rivlet::log_text(made->display_name).c_str());
        else
            made->oid = 0;
    }
    complete(completion, status);
}

void daemon_impl::refresh_services(status_completion completion) {
    complete(completion, rivlet::error::none);
}

// The services go together, or none of them; with each its namespaces' selection of it, so that a
// namespace never publishes a printer that is gone.
void daemon_impl::delete_services(const service_list& services, status_completion completion) {
    complete(completion, tavrel::api::stored_change([&](std::string& what) -> rivlet::status {
                 for (const smart_ref<tavrel::service>& received : services) {
                     const smart_ref<tavrel::service> stored = tavrel::service::find(received->oid);
                     if (!stored)
                         continue;
                     what = "delete service '" + rivlet::log_text(stored->display_name) + "'";
                     std::string cause;
                     stored->remove();
                     if (!removal_made(cause))
                         return tavrel::api::write_refused;
                     std::list<smart_ref<tavrel::nomspace>> selecting;
                     for (tavrel::nomspace::cursor rows = tavrel::nomspace::all(); rows.get(); rows.next())
                         if (rows.get()->selected_services.count(stored->oid) != 0)
                             selecting.push_back(rows.get());
                     for (const smart_ref<tavrel::nomspace>& row : selecting) {
                         row->selected_services.erase(stored->oid);
                         row->dirty = true;
                         if (!row->save(false))
                             return tavrel::api::write_refused;
                     }
                 }
                 return rivlet::error::none;
             }));
}

namespace {

// The status of a job's end that a caller asked for, as the cancel that made it came out.
rivlet::status cancel_status(airprint::cancel_result result, std::int64_t oid) {
    switch (result) {
    case airprint::cancel_result::canceled:
        return rivlet::error::none;
    case airprint::cancel_result::too_late:
        RV_LOG(rivlet::log::warning, "job %lld could not be ended: its document was handed over already",
               static_cast<long long>(oid));
        return rivlet::error::permission_denied;
    case airprint::cancel_result::storage_busy:
        return tavrel::api::storage_busy;
    case airprint::cancel_result::not_confirmed:
        tavrel::api::unconfirmed_cancel_words() =
            "the printer has not yet told whether job #" + std::to_string(oid) + " is canceled";
        return tavrel::api::cancel_unconfirmed;
    case airprint::cancel_result::storage_full:
        return tavrel::api::storage_full;
    case airprint::cancel_result::storage_failing:
        return tavrel::api::storage_failing;
    case airprint::cancel_result::failed:
        break;
    }
    return rivlet::error::internal_error;
}

// The jobs of one update_jobs call, changed one after another: a job whose end is asked for may wait for
// its spooler. The first failure is what the caller hears; the jobs before it stay as changed.
struct job_updates : std::enable_shared_from_this<job_updates> {
    smart_ref<daemon_impl> daemon;
    daemon_impl::job_list jobs;
    daemon_impl::job_list::const_iterator next;
    rivlet::status status = rivlet::error::none;
    daemon_impl::status_completion completion;

    void fail(rivlet::status failure) {
        if (status == rivlet::error::none)
            status = failure;
    }

    // Stores what the job's row is to hold (change makes it), or nothing of it, as a client's change.
    void store(const smart_ref<tavrel::printer::job>& stored, const std::function<void()>& change) {
        fail(tavrel::api::stored_change([&](std::string& what) -> rivlet::status {
            what = "store job " + std::to_string(stored->oid);
            change();
            return stored->save(false) ? rivlet::error::none : tavrel::api::write_refused;
        }));
    }

    void run() {
        const rivlet::database::quiet_failures quiet;
        const rivlet::database::refusal_watch watch;
        while (next != jobs.end()) {
            const smart_ref<tavrel::printer::job> received = *next++;
            const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(received->oid);
            if (!stored) {
                if (watch.refused())
                    fail(tavrel::api::storage_busy);
                continue;
            }
            const std::int32_t asked = received->state();
            const bool ended = tavrel::is_final_state(stored->state());
            // A job's end, once told, stays, and a refused change changes nothing else of its row either.
            if (ended && asked != stored->state()) {
                RV_LOG(rivlet::log::warning, "job %lld has ended already: its end stays",
                       static_cast<long long>(stored->oid));
                fail(rivlet::error::permission_denied);
                continue;
            }
            if (!ended && tavrel::is_final_state(asked)) {
                if (end_job(stored, asked))
                    return; // the rest goes on once the job's end is settled
                continue;
            }
            store(stored, [&stored, &received] { stored->update_from(*received); });
        }
        const daemon_impl::status_completion done = std::move(completion);
        completion = nullptr;
        complete(done, status);
    }

    // Ends a job that has not ended as asked: by a cancel, which makes sure that its document never prints
    // afterwards; completed only when no task prints it. Whether the walk waits for it.
    bool end_job(const smart_ref<tavrel::printer::job>& stored, std::int32_t asked) {
        const std::int64_t oid = stored->oid;
        if (asked == tavrel::completed) {
            if (daemon->print_callbacks.count(oid) == 0) {
                store(stored, [&stored, asked] { stored->set_state(asked); });
                return false;
            }
            RV_LOG(rivlet::log::warning, "job %lld is not told completed while its task prints",
                   static_cast<long long>(oid));
            fail(rivlet::error::permission_denied);
            return false;
        }
        const std::shared_ptr<job_updates> self = shared_from_this();
        const auto waiting = std::make_shared<bool>(false);
        const auto told = std::make_shared<bool>(false);
        daemon->cancel_job(oid, asked, [self, oid, waiting, told](airprint::cancel_result result, int) {
            *told = true;
            self->fail(cancel_status(result, oid));
            if (*waiting)
                self->run();
        });
        *waiting = !*told;
        return *waiting;
    }
};

} // namespace

void daemon_impl::update_jobs(const job_list& jobs, status_completion completion) {
    const auto updates = std::make_shared<job_updates>();
    updates->daemon = this;
    updates->jobs = jobs;
    updates->next = updates->jobs.begin();
    updates->completion = std::move(completion);
    updates->run();
}

// The jobs go together, or none of them, and the caller hears why (full, busy).
void daemon_impl::delete_jobs(const job_list& jobs, status_completion completion) {
    complete(completion, tavrel::api::stored_change([&](std::string& what) -> rivlet::status {
                 for (const smart_ref<tavrel::printer::job>& received : jobs) {
                     const smart_ref<tavrel::printer::job> stored = tavrel::printer::job::find(received->oid);
                     if (!stored)
                         continue;
                     what = "delete job " + std::to_string(stored->oid);
                     std::string cause;
                     stored->remove();
                     if (!removal_made(cause))
                         return tavrel::api::write_refused;
                 }
                 return rivlet::error::none;
             }));
}

// A namespace of another scheme could never be deleted, so it is not stored either. The namespaces that
// pass are stored together, or none of them.
void daemon_impl::update_namespaces(const namespace_list& namespaces, status_completion completion) {
    const rivlet::status status = tavrel::api::stored_change([&](std::string& what) -> rivlet::status {
        int refused = rivlet::error::none;
        for (const smart_ref<tavrel::nomspace>& received : namespaces) {
            if (const smart_ref<tavrel::nomspace> stored = tavrel::nomspace::find(received->oid)) {
                // A wide-area namespace takes the new URI: one of another scheme could never be deleted.
                if (stored->is_wide_area() && received->scheme() != "air") {
                    RV_LOG(rivlet::log::error, "refused namespace of scheme '%s'",
                           rivlet::log_text(received->scheme()).c_str());
                    refused = rivlet::error::invalid;
                    continue;
                }
                stored->update_from(*received);
                what = "store namespace " + std::to_string(stored->oid);
                if (!stored->save(false))
                    return tavrel::api::write_refused;
                continue;
            }
            const std::string scheme = received->scheme();
            if (scheme == "air") {
                if (received->host() != "local." && !airprint::manager::instance()->dns_ready) {
                    RV_LOG(rivlet::log::error, "component failure");
                    refused = rivlet::error::component_failure;
                    continue;
                }
            } else if (scheme == "gcp") {
                if (received->proxy_id.empty()) {
                    received->set_proxy_id("tavrel-" + rivlet::platform::machine_id());
                    RV_LOG(rivlet::log::info, "setting proxy_id to %s",
                           rivlet::log_text(received->proxy_id).c_str());
                }
            } else {
                RV_LOG(rivlet::log::error, "refused namespace of scheme '%s'",
                       rivlet::log_text(scheme).c_str());
                refused = rivlet::error::invalid;
                continue;
            }
            what = "store new namespace '" + rivlet::log_text(received->uri_text()) + "'";
            if (!received->save(true))
                return tavrel::api::write_refused;
        }
        return refused;
    });
    complete(completion, status);
}

void daemon_impl::delete_namespaces(const namespace_list& namespaces, status_completion completion) {
    complete(completion, tavrel::api::stored_change([&](std::string& what) -> rivlet::status {
                 int refused = rivlet::error::none;
                 for (const smart_ref<tavrel::nomspace>& received : namespaces) {
                     const smart_ref<tavrel::nomspace> stored = tavrel::nomspace::find(received->oid);
                     if (!stored)
                         continue;
                     const std::string scheme = stored->scheme();
                     if (scheme != "air" && scheme != "gcp") {
                         refused = rivlet::error::permission_denied;
                         continue;
                     }
                     // Named by its oid: a Cloud Print account keeps credentials in its URI.
                     what = "delete namespace " + std::to_string(stored->oid);
                     std::string cause;
                     stored->remove();
                     if (!removal_made(cause))
                         return tavrel::api::write_refused;
                 }
                 return refused;
             }));
}
