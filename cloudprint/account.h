// One Cloud Print account: the publisher of a "gcp" namespace. It keeps the namespace's access token,
// brings the account's cloud printers into step with the printers the namespace shares, publishes and
// withdraws them with their access lists, and fetches and prints their jobs.
#pragma once

#include "gcp.h"

#include "RUDaziziz.h"
#include "Rivlet/RVComponent.h"
#include "Rivlet/RVJSON.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cloudprint {

class account : public publishing::nomspace {
public:
    using completion = std::function<void(rivlet::status)>;

    // How long a failed sync waits before it runs again; tests shorten it.
    static std::uint64_t sync_retry_ms;
    static constexpr std::uint64_t default_sync_retry_ms = 30000;

    // row: a "gcp" namespace whose proxy id is set. Starts syncing at once, except in backup and
    // restore runs.
    explicit account(const rivlet::smart_ref<tavrel::nomspace>& row);
    // Replies and timers that come later touch nothing.
    ~account() override;

    // Lists the account's cloud printers, maps, deletes and registers them, and subscribes to push
    // notices once everything succeeded; a failure tries again after sync_retry_ms.
    void sync();
    void do_sync(completion done);

    void service_was_updated(std::int64_t service_oid) override;
    void service_was_deleted(std::int64_t service_oid) override;
    void namespace_was_updated() override;

    // Keeps the namespace row's "access-token" and "expire-time" in step with a refreshed token.
    void token_was_refreshed(rivlet::status result, const rivlet::oauth::token& token);
    void push_received(bool received, const std::string& cloud_id);

    // The cloud printer standing for printer; empty when none.
    std::string cloud_id_for_service(const rivlet::smart_ref<tavrel::printer>& printer) const;
    // The printer that cloud_id stands for; null when none (or its row is gone).
    rivlet::smart_ref<tavrel::printer> service_for_cloud_id(const std::string& cloud_id) const;

    // Publishing. Each completion runs once with the last failure or 0, unless the operation's key
    // was held: then the operation does nothing and its completion never runs.
    virtual void advertise(const rivlet::smart_ref<tavrel::printer>& printer, completion done);
    virtual void update(const rivlet::smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                        completion done);
    // Saves the printer's access list (when a printer is given), then deletes the cloud printer.
    virtual void deadvertise(const rivlet::smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                             completion done);
    // Stores the access lists of all the account's cloud printers as share rows.
    virtual void backup(completion done);
    // Deletes every cloud printer the user owns under this proxy id; always completes, with 0 when a
    // clear was already running.
    virtual void clear(completion done);
    // The clear itself, under the key "clear": dropped without completion when the key is held.
    void inner_clear(completion done);
    // Replaces the printer's share rows in this namespace by the access entries other than the
    // owner's.
    void store_access(const rivlet::smart_ref<tavrel::printer>& printer, rivlet::json::value& access);

    // Fetches the cloud printer's queued jobs and prints each one not already in progress; the key
    // stays held until every job it started has ended.
    virtual void check_for_jobs(const rivlet::smart_ref<tavrel::printer>& printer,
                                const std::string& cloud_id, completion done);
    // One cloud job: its document into a private spool file, then its ticket, then really_print.
    void print(const rivlet::smart_ref<tavrel::printer>& printer, rivlet::json::value& cloud_job,
               completion done);
    // The cloud job's state for a state the print task reported.
    void print_task_changed(const std::string& cloud_job_id, int state,
                            const std::shared_ptr<rivlet::async_status>& stage);

    // A downloaded document: removed when its last holder lets go, unless it became a job's file.
    struct spooled_document;

    const std::string& user() const { return m_user; }
    bool synced() const { return m_synced; }
    const std::map<std::int64_t, std::string>& cloud_printer_ids() const { return m_cloud_ids; }
    gcp& web() { return *m_gcp; }
    const std::vector<std::string>& jobs_in_progress() const { return m_jobs_in_progress; }

private:
    // The operation status under key, which frees the key and then runs done when its last holder lets
    // go; null when the key is held. It stays usable after the account is gone.
    std::shared_ptr<rivlet::async_status> lock(const std::string& key, completion done);
    // The namespace row as it is now; null (and logged) when it is gone.
    rivlet::smart_ref<tavrel::nomspace> fresh_row() const;
    // The namespace URI for the log: never its query, which holds the refresh token.
    std::string loggable_uri() const;
    void sync_ended(rivlet::status result);
    void process_list(rivlet::json::value& reply, const std::shared_ptr<rivlet::async_status>& operation);
    void schedule_retry();
    void cancel_retry();
    // The share calls of a new registration, one per stored share row, each holding operation.
    void share_again(const rivlet::smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                     const std::shared_ptr<rivlet::async_status>& operation);
    // The local job of a downloaded cloud job, handed to the print road.
    void really_print(rivlet::json::value& ticket, const rivlet::smart_ref<tavrel::printer>& printer,
                      const std::string& cloud_job_id, const std::string& title, const std::string& owner,
                      const std::shared_ptr<spooled_document>& document, const std::string& content_type,
                      completion done);
    // One control call whose status goes into stage.
    void report(const std::string& cloud_job_id, int job_status, int error_code, const std::string& message,
                const std::shared_ptr<rivlet::async_status>& stage);
    // Backup's info call for one cloud printer and the access list it stores.
    void save_access_list(const rivlet::smart_ref<tavrel::printer>& printer, const std::string& cloud_id,
                          const std::shared_ptr<rivlet::async_status>& operation);

    std::string m_refresh_token;
    std::string m_proxy_id;
    std::string m_shown_uri;
    std::shared_ptr<rivlet::door> m_door = std::make_shared<rivlet::door>();
    std::unique_ptr<gcp> m_gcp;
    std::map<std::int64_t, std::string> m_cloud_ids;
    std::vector<std::string> m_jobs_in_progress;
    // Cloud printers whose push waits for the database, which another program holds.
    std::set<std::string> m_pushes_waiting;
    std::string m_user;
    bool m_synced = false;
    void* m_retry = nullptr;
    // Closures hold it weakly: one that runs after the account is gone finds it expired.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

} // namespace cloudprint
