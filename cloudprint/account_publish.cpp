// What a Cloud Print account publishes: registering a printer and sharing it again with the people of
// its stored access list, updating its description, deleting it after saving that list, and saving or
// deleting all of the account's cloud printers for the service's backup and restore.
#include "account.h"

#include "cloud_reply.h"

#include "Rivlet/RVLog.h"

namespace cloudprint {

namespace {

using rivlet::smart_ref;
namespace json = rivlet::json;

const char* display_name_of(const smart_ref<tavrel::printer>& printer) {
    return printer ? printer->display_name.c_str() : "null";
}

// The access list of the first cloud printer of an info reply; null when there is none.
json::value* access_of(json::value* info) {
    const std::vector<json::value*> printers = reply::printers_of(info);
    return printers.empty() ? nullptr : reply::member(printers.front(), "access");
}

} // namespace

// Fails at once with bad_parameters for a null printer, before taking any lock. Otherwise it
// registers the printer under the account's proxy id, records the cloud id from the reply, and
// then shares the printer again with each stored share.
void account::advertise(const smart_ref<tavrel::printer>& printer, completion done) {
    if (!printer) {
        done(rivlet::error::bad_parameters);
        return;
    }
    // The lock key joins the action with the printer's uuid. When lock gives no operation, the
    // method returns and done is not called here.
    const std::shared_ptr<rivlet::async_status> operation =
        lock("advertise-" + printer->uuid, std::move(done));
    if (!operation)
        return;
    // Without the account's namespace row there is no proxy id, so the operation ends with
    // not_found and nothing is sent.
    const smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row) {
        operation->set_status(rivlet::error::not_found);
        return;
    }
    RV_LOG(rivlet::log::debug, "advertising printer %s in account %s", printer->display_name.c_str(),
           m_user.c_str());
    // Each callback checks this weak copy first and returns without touching this once m_alive has
    // expired.
    const std::weak_ptr<char> alive = m_alive;
    m_gcp->advertise(
        printer, row->proxy_id,
        [this, alive, operation, printer](rivlet::status result, const smart_ref<json::value>& reply) {
            if (alive.expired())
                return;
            if (result != rivlet::error::none) {
                RV_LOG(rivlet::log::error, "advertise for printer %s with account %s failed",
                       printer->display_name.c_str(), m_user.c_str());
                operation->set_status(result);
                return;
            }
            // The cloud id is the string "id" of the first printer in the reply. A reply with no
            // printers, or with a non-string id, gives an empty id.
            const std::vector<json::value*> printers = reply::printers_of(reply.get());
            const std::string cloud_id =
                printers.empty() ? std::string() : reply::text(printers.front(), "id");
            RV_LOG(rivlet::log::debug, "setting printer %s to gcp id %s", printer->display_name.c_str(),
                   cloud_id.c_str());
            // This replaces any earlier mapping for the printer's oid. deadvertise later erases it
            // only while it still holds this same id.
            m_cloud_ids[printer->oid] = cloud_id;
            share_again(printer, cloud_id, operation);
        });
}

// Only failed share replies set a status on the operation; a successful reply adds nothing to it.
void account::share_again(const smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                          const std::shared_ptr<rivlet::async_status>& operation) {
    const std::weak_ptr<char> alive = m_alive;
    // The cursor selects rows by namespace oid and printer oid, the same two fields store_access
    // writes. So these are the shares saved from the printer's last access list.
    tavrel::share::cursor shares = tavrel::share::of(oid(), printer->oid);
    // get() gives the first row and next() each later one, until an empty reference ends the loop.
    for (smart_ref<tavrel::share> grant = shares.get(); grant; grant = shares.next()) {
        RV_LOG(rivlet::log::debug, "sharing printer %s in account %s to %s", printer->display_name.c_str(),
               m_user.c_str(), grant->scope.c_str());
        // Each call holds the operation: it ends after the last reply.
        m_gcp->share(cloud_id, grant,
                     [this, alive, operation, printer](rivlet::status result, const smart_ref<json::value>&) {
                         if (alive.expired() || result == rivlet::error::none)
                             return;
                         RV_LOG(rivlet::log::error, "share for printer %s in account %s failed",
                                printer->display_name.c_str(), m_user.c_str());
                         operation->set_status(result);
                     });
    }
}

// Follows the same null-printer, lock and row checks as advertise, under the key "update-" plus
// the uuid. It sends the printer with the proxy id and the given cloud id, and only a failure sets
// the status.
void account::update(const smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                     completion done) {
    if (!printer) {
        done(rivlet::error::bad_parameters);
        return;
    }
    const std::shared_ptr<rivlet::async_status> operation = lock("update-" + printer->uuid, std::move(done));
    if (!operation)
        return;
    const smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row) {
        operation->set_status(rivlet::error::not_found);
        return;
    }
    RV_LOG(rivlet::log::debug, "attempting to update printer %s with account %s",
           printer->display_name.c_str(), m_user.c_str());
    const std::weak_ptr<char> alive = m_alive;
    m_gcp->update(printer, row->proxy_id, cloud_id,
                  [this, alive, operation, printer](rivlet::status result, const smart_ref<json::value>&) {
                      if (alive.expired() || result == rivlet::error::none)
                          return;
                      RV_LOG(rivlet::log::error, "update printer %s with account %s failed",
                             printer->display_name.c_str(), m_user.c_str());
                      operation->set_status(result);
                  });
}

// Takes no lock, and printer may be null, as it is from inner_clear. It first asks for the
// printer's info, then deletes it. When the info request fails, done gets that status and no
// delete is sent.
void account::deadvertise(const smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                          completion done) {
    RV_LOG(rivlet::log::debug, "attempting to delete printer %s (%s) in account %s", display_name_of(printer),
           cloud_id.c_str(), m_user.c_str());
    const std::weak_ptr<char> alive = m_alive;
    // done is moved into the info callback and copied from there into the delete callback, so
    // exactly one of the two calls it.
    m_gcp->info(cloud_id, [this, alive, printer, cloud_id, done = std::move(done)](
                              rivlet::status result, const smart_ref<json::value>& reply) {
        if (alive.expired())
            return;
        if (result != rivlet::error::none) {
            RV_LOG(rivlet::log::error, "failed to get info for printer %s (%s) in account %s",
                   display_name_of(printer), cloud_id.c_str(), m_user.c_str());
            done(result);
            return;
        }
        // With a printer, its access list is saved before the delete, so a later advertise can
        // share it again. When the reply holds no access list, store_access gets a
        // default-constructed value instead.
        if (printer) {
            json::value* access = access_of(reply.get());
            json::value none;
            store_access(printer, access != nullptr ? *access : none);
        }
        m_gcp->deadvertise(cloud_id, [this, alive, printer, cloud_id, done](rivlet::status deleted,
                                                                            const smart_ref<json::value>&) {
            if (alive.expired())
                return;
            if (deleted != rivlet::error::none) {
                RV_LOG(rivlet::log::error, "failed to delete printer %s (%s) in account %s",
                       display_name_of(printer), cloud_id.c_str(), m_user.c_str());
            } else if (printer) {
                // A mapping made meanwhile to another cloud printer stays.
                const auto mapped = m_cloud_ids.find(printer->oid);
                // For example, if printer oid 7 maps to "A" and "A" is deleted, the entry goes. If
                // advertise set 7 to "B" meanwhile, the entry stays.
                if (mapped != m_cloud_ids.end() && mapped->second == cloud_id)
                    m_cloud_ids.erase(mapped);
            }
            // done gets the delete result whether or not the delete succeeded.
            done(deleted);
        });
    });
}

// Replaces this printer's stored shares with the object entries of access. A null printer or a
// missing namespace row changes nothing.
void account::store_access(const smart_ref<tavrel::printer>& printer, json::value& access) {
    if (!printer)
        return;
    const smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row)
        return;
    // The rows are gathered first and removed afterwards, so no row is removed while the cursor is
    // still walking them.
    std::vector<smart_ref<tavrel::share>> stored;
    tavrel::share::cursor shares = tavrel::share::of(oid(), printer->oid);
    for (smart_ref<tavrel::share> grant = shares.get(); grant; grant = shares.next())
        stored.push_back(grant);
    for (const smart_ref<tavrel::share>& grant : stored)
        grant->remove();
    // elements gives nothing for a value that is not an array. In that case the old shares are
    // only removed.
    for (json::value* entry : reply::elements(&access)) {
        // The owner's own entry is not a share.
        if (entry == nullptr || entry->type() != json::object_type || reply::text(entry, "scope") == m_user)
            continue;
        // The namespace and printer oids are set after the row is built from the entry. This makes
        // them match what share::of selects in share_again.
        const smart_ref<tavrel::share> grant = rivlet::make_ref<tavrel::share>(*entry);
        grant->namespace_id = oid();
        grant->service_id = printer->oid;
        grant->save(true);
    }
}

// Takes no lock. For each cloud printer the user owns, it saves the access list of the first local
// printer named by its tags.
void account::backup(completion done) {
    const auto operation = std::make_shared<rivlet::async_status>(std::move(done));
    const smart_ref<tavrel::nomspace> row = fresh_row();
    if (!row) {
        operation->set_status(rivlet::error::not_found);
        return;
    }
    // The proxy id is copied so that the callback logs the same id the request used.
    const std::string proxy_id = row->proxy_id;
    const std::weak_ptr<char> alive = m_alive;
    m_gcp->list(proxy_id, [this, alive, operation, proxy_id](rivlet::status result,
                                                             const smart_ref<json::value>& reply) {
        if (alive.expired())
            return;
        // A reply that is null but carries no error is reported as network_error.
        if (result != rivlet::error::none || !reply) {
            RV_LOG(rivlet::log::error, "unable to list registered printers in nomspace %s", proxy_id.c_str());
            operation->set_status(result != rivlet::error::none ? result : rivlet::error::network_error);
            return;
        }
        // The level is checked first so that to_string, which builds the whole reply as text, runs
        // only when debug logging is on.
        if (rivlet::get_log_level() >= rivlet::log::debug)
            RV_LOG(rivlet::log::debug, "received printer list for namespace %s: %s", loggable_uri().c_str(),
                   reply->to_string().c_str());
        // The user comes from the reply's request.user. Each printer's ownerId is compared against
        // it.
        m_user = reply::user_of(reply.get());
        for (json::value* cloud_printer : reply::printers_of(reply.get())) {
            const std::string cloud_id = reply::text(cloud_printer, "id");
            if (reply::text(cloud_printer, "ownerId") != m_user || cloud_id.empty())
                continue;
            // For example, the tags "x", "id=U1", "id=U2" give U1 then U2. If U1 finds no local
            // printer, U2 is tried. The break means each cloud printer saves at most one access
            // list.
            for (const std::string& uuid : reply::tagged_uuids(cloud_printer)) {
                const smart_ref<tavrel::printer> printer =
                    tavrel::printer::from_service(tavrel::service::find_by_uuid(uuid));
                if (!printer)
                    continue;
                save_access_list(printer, cloud_id, operation);
                break;
            }
        }
    });
}

// Only a failed info request sets a status. A successful one stores the printer's first access
// list, or clears its shares when there is none.
void account::save_access_list(const smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                               const std::shared_ptr<rivlet::async_status>& operation) {
    const std::weak_ptr<char> alive = m_alive;
    m_gcp->info(cloud_id, [this, alive, operation, printer](rivlet::status result,
                                                            const smart_ref<json::value>& reply) {
        if (alive.expired())
            return;
        if (result != rivlet::error::none) {
            operation->set_status(result);
            return;
        }
        json::value* access = access_of(reply.get());
        json::value none;
        store_access(printer, access != nullptr ? *access : none);
    });
}

// done is held by an async_status of its own, and every result from inner_clear is forwarded to
// it.
void account::clear(completion done) {
    const auto operation = std::make_shared<rivlet::async_status>(std::move(done));
    inner_clear([operation](rivlet::status result) { operation->set_status(result); });
}

// Runs under the lock key "clear". It deletes every cloud printer the user owns under m_proxy_id,
// one deadvertise each.
void account::inner_clear(completion done) {
    const std::shared_ptr<rivlet::async_status> operation = lock("clear", std::move(done));
    if (!operation)
        return;
    const std::weak_ptr<char> alive = m_alive;
    // Reads m_proxy_id instead of a fresh row. So it needs no namespace row, which matters when
    // the manager calls it for a namespace whose row was deleted.
    m_gcp->list(
        m_proxy_id, [this, alive, operation](rivlet::status result, const smart_ref<json::value>& reply) {
            if (alive.expired())
                return;
            if (result != rivlet::error::none || !reply) {
                operation->set_status(result != rivlet::error::none ? result : rivlet::error::network_error);
                return;
            }
            m_user = reply::user_of(reply.get());
            // Each deletion reports its own result to the same operation.
            const auto report = [operation](rivlet::status deleted) { operation->set_status(deleted); };
            // Tags do not matter here: everything the user owns under this proxy id goes.
            for (json::value* cloud_printer : reply::printers_of(reply.get())) {
                const std::string cloud_id = reply::text(cloud_printer, "id");
                // A null printer makes deadvertise skip saving the access list and leave the id
                // mapping alone. The whole map is emptied below instead.
                if (reply::text(cloud_printer, "ownerId") == m_user && !cloud_id.empty())
                    deadvertise(nullptr, cloud_id, report);
            }
        });
    // The map is cleared as soon as the list request is sent, before any reply, and whatever the
    // later deletions return.
    m_cloud_ids.clear();
}

} // namespace cloudprint
