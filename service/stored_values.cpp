// The service API's operations outside the model's rows: clients' stored values in the configuration
// row, the "signal" broadcast, the pong task, noop, the springboard mark, and the backup and restore
// of the database together with the Cloud Print accounts' access lists.
#include "daemon.h"

#include "api.h"
#include "cloudprint.h"
#include "configuration.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"

#include "winapi/access_check.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>

using rivlet::smart_ref;

namespace {

const char* const pong_option = "--pong";
const char* const springboard_attribute = "springboard";

void complete(const daemon_impl::status_completion& completion, rivlet::status status) {
    if (completion)
        completion(status);
}

// Whether a copy of the database file may begin once the wait for held changes ended (free: none are
// held); otherwise the caller has heard why: still held (it may try again), or no database.
bool copy_may_begin(bool free, const daemon_impl::status_completion& completion) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!free && database)
        complete(completion,
                 database->short_of_room() ? tavrel::api::storage_full : tavrel::api::storage_busy);
    else if (!free || !database)
        complete(completion, rivlet::error::internal_error);
    return free && database;
}

bool is_reserved(const std::string& key) {
    for (const std::string& reserved : daemon_impl::reserved_keys())
        if (key == reserved)
            return true;
    return false;
}

// A stored value the service itself works by takes effect as soon as it is written.
void taken_in(const std::string& key) {
    if (key == daemon_impl::document_limit_key)
        daemon_impl::read_document_limit();
}

// Writes the settings row with the stored values as a client's change: stored, or nothing of it; the
// status that answers the change (change: what it was, for the line that tells a failure).
rivlet::status save_values(configuration& settings, const std::string& change) {
    return tavrel::api::stored_change([&settings, &change](std::string& what) -> rivlet::status {
        what = change;
        return settings.save(true) ? rivlet::error::none : tavrel::api::write_refused;
    });
}

// Stores text under key unless only_new is set and the key is there already.
rivlet::status store_value(const std::string& key, const std::string& text, std::int32_t flag) {
    if (is_reserved(key)) {
        RV_LOG(rivlet::log::warning, "refused to store the service's own value '%s'", key.c_str());
        return rivlet::error::permission_denied;
    }
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    if (!settings)
        return rivlet::error::internal_error;
    if (flag == 1 && settings->attributes.count(key) != 0)
        return rivlet::error::none;
    (*settings)[key] = text;
    const rivlet::status saved = save_values(*settings, "store the value '" + rivlet::log_text(key) + "'");
    if (saved == rivlet::error::none)
        taken_in(key);
    return saved;
}

// A decimal number, sign and digits only, in 64 bits; an empty text reads 0.
bool parse_integer(const std::string& text, long long& value) {
    if (text.empty()) {
        value = 0;
        return true;
    }
    const std::size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return errno != ERANGE;
}

} // namespace

const std::vector<std::string>& daemon_impl::reserved_keys() {
    static const std::vector<std::string> keys = {"sid"};
    return keys;
}

void daemon_impl::store_string_for_key(const std::string& key, const std::string& value, std::int32_t flag,
                                       status_completion completion) {
    complete(completion, store_value(key, value, flag));
}

void daemon_impl::store_integer_for_key(const std::string& key, std::int32_t value, std::int32_t flag,
                                        status_completion completion) {
    complete(completion, store_value(key, std::to_string(value), flag));
}

void daemon_impl::retrieve_integer_for_key(const std::string& key, integer_completion completion) {
    if (!completion)
        return;
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    if (!settings) {
        completion(rivlet::error::internal_error, 0);
        return;
    }
    const auto found = settings->attributes.find(key);
    if (found == settings->attributes.end()) {
        completion(rivlet::error::invalid, 0);
        return;
    }
    long long value = 0;
    if (!parse_integer(found->second, value)) {
        RV_LOG(rivlet::log::warning, "stored value '%s' is not an integer", key.c_str());
        completion(rivlet::error::parse_error, 0);
        return;
    }
    completion(rivlet::error::none, value);
}

void daemon_impl::retrieve_string_for_key(const std::string& key, text_completion completion) {
    if (!completion)
        return;
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    if (!settings) {
        completion(rivlet::error::internal_error, std::string());
        return;
    }
    const auto found = settings->attributes.find(key);
    if (found == settings->attributes.end())
        completion(rivlet::error::invalid, std::string());
    else
        completion(rivlet::error::none, found->second);
}

void daemon_impl::delete_value_for_key(const std::string& key, status_completion completion) {
    if (is_reserved(key)) {
        RV_LOG(rivlet::log::warning, "refused to delete the service's own value '%s'", key.c_str());
        complete(completion, rivlet::error::permission_denied);
        return;
    }
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    if (!settings) {
        complete(completion, rivlet::error::internal_error);
        return;
    }
    settings->erase(key);
    const rivlet::status saved = save_values(*settings, "delete the value '" + rivlet::log_text(key) + "'");
    if (saved == rivlet::error::none)
        taken_in(key);
    complete(completion, saved);
}

void daemon_impl::killall(std::int32_t signal_number, status_completion completion) {
    if (requests.notify_others) {
        const smart_ref<rivlet::json::value> notification = rivlet::json::make_object();
        (*notification)["jsonrpc"]->assign(*rivlet::json::make_value(std::string("2.0")));
        (*notification)["method"]->assign(
            *rivlet::json::make_value(std::string(tavrel::api::notifications::signal)));
        (*notification)["params"]->push_back(rivlet::json::make_value(std::int64_t{signal_number}));
        requests.notify_others(notification);
    } else {
        RV_LOG(rivlet::log::debug, "no connections to signal");
    }
    complete(completion, rivlet::error::none);
}

void daemon_impl::ping(const std::string& user, const std::string& password, status_completion completion) {
    exec({pong_option}, user, password, false, [completion](int result) { complete(completion, result); });
}

void daemon_impl::noop(status_completion completion) {
    complete(completion, rivlet::error::none);
}

void daemon_impl::set_springboard(bool flag, status_completion completion) {
    const smart_ref<rivlet::object> connection =
        requests.current_connection ? requests.current_connection() : nullptr;
    if (connection)
        (*connection)[springboard_attribute] = flag ? "1" : "0";
    complete(completion, rivlet::error::none);
}

// ---- backup and restore

namespace {

// The client of the request under way; refused when the server does not say who that is.
bool api_client(const daemon_impl::request_hooks& requests, daemon_impl::file_client& client) {
    winapi::token account;
    if (!requests.current_client || !requests.current_client(account))
        return false;
    client = daemon_impl::file_client::of(account);
    return true;
}

} // namespace

void daemon_impl::backup(const std::string& path, status_completion completion) {
    file_client client;
    if (!api_client(requests, client)) {
        RV_LOG(rivlet::log::warning, "backup refused: the client is not known");
        complete(completion, rivlet::error::not_authorized);
        return;
    }
    backup(client, path, std::move(completion));
}

void daemon_impl::restore(const std::string& path, status_completion completion) {
    file_client client;
    if (!api_client(requests, client)) {
        RV_LOG(rivlet::log::warning, "restore refused: the client is not known");
        complete(completion, rivlet::error::not_authorized);
        return;
    }
    restore(client, path, std::move(completion));
}

void daemon_impl::backup(const file_client& client, const std::string& path, status_completion completion) {
    const auto target = std::make_shared<winapi::checked_path>();
    std::string where = path;
    if (!client.unrestricted) {
        const winapi::error_code checked = winapi::check_write_access(client.account, path, *target);
        if (checked != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::warning, "backup to '%s' refused: %d", path.c_str(),
                   static_cast<int>(checked));
            complete(completion, rivlet::error::permission_denied);
            return;
        }
        where = target->path();
    }
    const rivlet::database::key_statement_function key = database_key();
    const smart_ref<daemon_impl> self(this);
    cloudprint::manager::instance()->backup([self, client, target, path, where, key,
                                             completion = std::move(completion)](rivlet::status result) {
        if (result != rivlet::error::none) {
            complete(completion, result);
            return;
        }
        // A copy of the file holds only what is stored: changes a busy database holds back go first.
        self->when_storage_free([self, client, target, path, where, key, completion](bool free) {
            if (!copy_may_begin(free, completion))
                return;
            // Another program's lock may keep the pages from being read: the copy waits for it as
            // any read does, and past the storage limit the caller hears that the storage is busy.
            rivlet::database::attempt_storage(
                [client, target, path, where, key, completion] {
                    const smart_ref<rivlet::database::manager> source = rivlet::database::manager::instance();
                    const rivlet::database::refusal_watch watch;
                    const bool copied = source && source->backup(where, key);
                    if (!copied && watch.refused())
                        return false;
                    if (!copied && source && source->copy_short_of_room()) {
                        RV_LOG(rivlet::log::error, "the backup is not made: the disk that holds %s is full",
                               path.c_str());
                        complete(completion, tavrel::api::storage_full);
                        return true;
                    }
                    if (!copied) {
                        complete(completion, rivlet::error::internal_error);
                        return true;
                    }
                    if (!client.unrestricted && client.account.uid != ::geteuid()) {
                        const winapi::error_code handed = target->hand_to(client.account);
                        if (handed != winapi::ERROR_SUCCESS) {
                            RV_LOG(rivlet::log::error, "unable to hand the backup to its client: %d",
                                   static_cast<int>(handed));
                            complete(completion, rivlet::error::internal_error);
                            return true;
                        }
                    }
                    complete(completion, rivlet::error::none);
                    return true;
                },
                [self, completion] {
                    self->tell_storage_gave_up("the backup is not made");
                    complete(completion, tavrel::api::storage_busy);
                });
        });
    });
}

void daemon_impl::restore(const file_client& client, const std::string& path, status_completion completion) {
    // The checked source stays open, and its path valid, while the restore waits for a busy database.
    const auto source = std::make_shared<winapi::checked_path>();
    std::string from = path;
    if (!client.unrestricted) {
        const winapi::error_code checked = winapi::check_read_access(client.account, path, *source);
        if (checked != winapi::ERROR_SUCCESS) {
            RV_LOG(rivlet::log::warning, "restore from '%s' refused: %d", path.c_str(),
                   static_cast<int>(checked));
            complete(completion, rivlet::error::permission_denied);
            return;
        }
        from = source->path();
    }
    const rivlet::database::key_statement_function key = database_key();
    const smart_ref<daemon_impl> self(this);
    when_storage_free([self, source, from, path, key, completion = std::move(completion)](bool free) {
        if (!copy_may_begin(free, completion))
            return;
        // The file is replaced only while no other program holds a lock on it: the restore waits for one
        // as any write does, and past the storage limit the caller hears that the storage is busy.
        rivlet::database::attempt_storage(
            [self, source, from, path, key, completion, told = std::make_shared<bool>(false)] {
                const smart_ref<rivlet::database::manager> live = rivlet::database::manager::instance();
                rivlet::database::refusal_watch watch;
                // A run of its own waits for any lock, a reader's too, up to the storage limit: it looks
                // without waiting first, so that the wait is told before it begins.
                const bool own_run = !self->serving_run();
                if (live && own_run)
                    live->set_busy_wait(0);
                bool restored = live && live->restore(from, key);
                if (!restored && watch.refused() && own_run) {
                    if (!*told)
                        RV_LOG(rivlet::log::warning,
                               "another program holds the database %s: the restore waits for it, up to %u s",
                               self->database_path_.c_str(), storage_wait_limit_ms / 1000);
                    *told = true;
                    live->set_busy_wait(storage_wait_limit_ms);
                    watch.restart();
                    restored = live->restore(from, key);
                }
                if (live && own_run)
                    live->set_busy_wait(storage_wait_limit_ms);
                if (!restored && watch.refused())
                    return false;
                if (!restored && live && live->copy_short_of_room()) {
                    RV_LOG(rivlet::log::error, "the database is not restored: the disk that holds %s is full",
                           self->database_path_.c_str());
                    complete(completion, tavrel::api::storage_full);
                    return true;
                }
                if (!restored) {
                    complete(completion, rivlet::error::internal_error);
                    return true;
                }
                // The restored rows reach no observer: what the components hold is read again at the next
                // start.
                cloudprint::manager::instance()->clear(
                    [completion](rivlet::status result) { complete(completion, result); });
                return true;
            },
            [self, completion] {
                self->tell_storage_gave_up("the database is not restored");
                complete(completion, tavrel::api::storage_busy);
            });
    });
}
