// Subscriptions to changes: the settings, namespaces, services and jobs a client is told about on its
// own connection, from a first snapshot until the connection ends.
#include "api.h"
#include "configuration.h"
#include "daemon.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"

#include <list>
#include <map>
#include <memory>
#include <vector>

using rivlet::smart_ref;

namespace {

using cookies = std::vector<std::shared_ptr<rivlet::cookie>>;

// The registrations end when the subscriber's connection does; without a connection they end at once.
// The connection is the call's, which a call run again once the storage answers has too.
void hold_until_close(const daemon_impl::request_hooks& requests, cookies held) {
    const smart_ref<rivlet::object> current =
        requests.current_connection ? requests.current_connection() : nullptr;
    auto* const connection = dynamic_cast<rivlet::json::connection*>(current.get());
    if (connection == nullptr)
        return;
    auto owned = std::make_shared<cookies>(std::move(held));
    connection->on_close(nullptr, [owned]() { owned->clear(); });
}

smart_ref<rivlet::json::value> properties_with(const char* key,
                                               const smart_ref<rivlet::json::value>& member) {
    const smart_ref<rivlet::json::value> properties = rivlet::json::make_object();
    (*properties)[key]->assign(*member);
    return properties;
}

smart_ref<rivlet::json::value> proxy_json(const smart_ref<rivlet::proxy>& proxy) {
    const smart_ref<rivlet::json::value> target = rivlet::json::make_object();
    (proxy ? proxy : rivlet::proxy::none())->to_json(*target);
    return target;
}

// One table subscription: the rows the subscriber has been sent, and what it is sent next.
template <class T>
struct table_subscription {
    std::map<std::int64_t, std::int64_t> announced;
    daemon_impl::update_callback<T> updated;
    daemon_impl::delete_callback deleted;
    std::function<bool(const T&)> passes = [](const T&) { return true; };
    // While set, the rows read go there: the first list, sent only once it was read whole.
    std::list<smart_ref<T>>* first = nullptr;

    void changed(int kind, const std::list<unsigned long long>& oids) {
        if (kind == rivlet::database::manager::rows_changed) {
            std::list<smart_ref<T>> rows;
            for (unsigned long long oid : oids) {
                const smart_ref<T> row = T::find(static_cast<std::int64_t>(oid));
                if (!row || !passes(*row))
                    continue;
                rows.push_back(row);
                announced.emplace(row->oid, row->oid);
            }
            if (first != nullptr)
                first->splice(first->end(), rows);
            else if (!rows.empty() && updated)
                updated(rows);
            return;
        }
        std::list<std::int64_t> gone;
        for (unsigned long long oid : oids) {
            const auto found = announced.find(static_cast<std::int64_t>(oid));
            if (found == announced.end())
                continue;
            gone.push_back(found->first);
            announced.erase(found);
        }
        if (!gone.empty() && deleted)
            deleted(gone);
    }
};

// A first list that another program's lock kept from being read whole is not sent: the subscription
// is not made, and the caller hears storage_busy (the API runs the call again once the storage answers).
template <class T>
void subscribe(const daemon_impl::request_hooks& requests,
               const std::shared_ptr<table_subscription<T>>& subscription,
               const daemon_impl::status_completion& completion) {
    cookies held(1);
    std::list<smart_ref<T>> first;
    const rivlet::database::refusal_watch watch;
    subscription->first = &first;
    if (const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance())
        database->observe(&held[0], T::table(),
                          [subscription](int kind, const std::list<unsigned long long>& oids) {
                              subscription->changed(kind, oids);
                          });
    subscription->first = nullptr;
    if (watch.refused()) {
        held.clear();
        if (completion)
            completion(tavrel::api::storage_busy);
        return;
    }
    if (!first.empty() && subscription->updated)
        subscription->updated(first);
    hold_until_close(requests, std::move(held));
    if (completion)
        completion(rivlet::error::none);
}

// A job's state as its bit in a state mask; states outside the known ones have none.
constexpr std::uint32_t all_states = 255;
constexpr std::int32_t last_state = 6;

} // namespace

void daemon_impl::on_properties_changed(properties_callback callback, status_completion completion) {
    const rivlet::database::refusal_watch watch;
    const smart_ref<configuration> stored = rivlet::database::object::find<configuration>();
    // Settings a lock kept from being read are not told as none.
    if (watch.refused()) {
        if (completion)
            completion(tavrel::api::storage_busy);
        return;
    }
    if (stored) {
        const smart_ref<rivlet::json::value> properties = rivlet::json::make_object();
        (*properties)["directory-service-domains"]->assign(*stored->domains_json());
        (*properties)["proxy"]->assign(*proxy_json(stored->proxy()));
        (*properties)["log-level"]->assign(rivlet::json::value(stored->log_level()));
        if (callback)
            callback(properties);
    }
    cookies held(3);
    rivlet::proxy::add_observer(&held[0], [callback](const smart_ref<rivlet::proxy>& current) {
        if (callback)
            callback(properties_with("proxy", proxy_json(current)));
    });
    rivlet::add_log_level_observer(&held[1], [callback](rivlet::log::level level) {
        if (callback)
            callback(
                properties_with("log-level", rivlet::json::make_value(static_cast<std::int64_t>(level))));
    });
    if (const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance())
        database->observe(
            &held[2], configuration::table(), [callback](int kind, const std::list<unsigned long long>&) {
                if (kind != rivlet::database::manager::rows_changed || !callback)
                    return;
                const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
                if (settings)
                    callback(properties_with("directory-service-domains", settings->domains_json()));
            });
    hold_until_close(requests, std::move(held));
    if (completion)
        completion(rivlet::error::none);
}

void daemon_impl::on_namespaces_changed(update_callback<tavrel::nomspace> updated, delete_callback deleted,
                                        status_completion completion) {
    auto subscription = std::make_shared<table_subscription<tavrel::nomspace>>();
    subscription->updated = std::move(updated);
    subscription->deleted = std::move(deleted);
    subscribe(requests, subscription, completion);
}

void daemon_impl::on_services_changed(update_callback<tavrel::service> updated, delete_callback deleted,
                                      status_completion completion) {
    auto subscription = std::make_shared<table_subscription<tavrel::service>>();
    subscription->updated = std::move(updated);
    subscription->deleted = std::move(deleted);
    subscribe(requests, subscription, completion);
}

void daemon_impl::on_jobs_changed(std::uint32_t state_mask, std::int64_t start_after,
                                  update_callback<tavrel::printer::job> updated, delete_callback deleted,
                                  status_completion completion) {
    auto subscription = std::make_shared<table_subscription<tavrel::printer::job>>();
    subscription->updated = std::move(updated);
    subscription->deleted = std::move(deleted);
    subscription->passes = [state_mask, start_after](const tavrel::printer::job& job) {
        if (job.start_time() <= start_after)
            return false;
        if (state_mask == all_states)
            return true;
        const std::int32_t state = job.state();
        return state >= 0 && state <= last_state && (state_mask & (1u << state)) != 0;
    };
    subscribe(requests, subscription, completion);
}
