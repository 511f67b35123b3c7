// The Cloud Print web calls of one account: the settings they read, the token every call waits for,
// the request each operation sends, and how a reply becomes a status and the reply's JSON.
#include "gcp.h"

#include "Rivlet/RVAddress.h"
#include "Rivlet/RVHTTPClient.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"

#include <algorithm>
#include <cctype>
#include <deque>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;
namespace json = rivlet::json;

// Token expiries are counted in 100-nanosecond ticks, so one second is ten million ticks; a new
// account uses this to set its expiry one second in the past.
constexpr std::int64_t ticks_per_second = 10000000;

const char* const form_content_type = "application/x-www-form-urlencoded";
const char* const proxy_header_value = "TavrelPrinting";
const char* const accepted_documents = "application/pdf, image/jpeg";
const char* const ticket_format = "format=ppd";
// Indexed by job_status: queued (0) gives "QUEUED" and error (3) gives "ERROR". control checks the
// range before it indexes, so the four entries must stay in the enum's order.
const char* const control_words[] = {"QUEUED", "IN_PROGRESS", "DONE", "ERROR"};

// Each byte goes through unsigned char because std::tolower on a negative char is undefined; the
// argument is taken by value and returned lowered.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A setting's value from the registry key, or fallback when it is missing or empty.
std::string registry_text(const winapi::registry_key& key, const char* name, const std::string& fallback) {
    std::string text;
    // A failed read and an empty string both give the fallback, so a blank registry value keeps
    // the built-in default.
    if (winapi::reg_query_string(key, name, text) != winapi::ERROR_SUCCESS || text.empty())
        return fallback;
    return text;
}

// An https URI with a host; the token is never sent anywhere else.
bool is_https_with_host(const std::string& text) {
    rivlet::uri parsed;
    // All three must hold: the text parses, the scheme is exactly "https", and the host is not
    // empty.
    return parsed.parse(text) && parsed.scheme == "https" && !parsed.host.empty();
}

// A member of an object reply without adding it when absent.
const json::value* member(const json::value& reply, const char* name) {
    // members() is null when the reply is not an object (an array or a bare value), so no lookup
    // is tried.
    const json::object_map* members = reply.members();
    if (members == nullptr)
        return nullptr;
    const auto found = members->find(name);
    // A key that is present but holds a null pointer counts as absent too.
    return found == members->end() || !found->second ? nullptr : found->second.get();
}

smart_ref<http::request> make_request(http::method verb, const smart_ref<rivlet::uri>& target) {
    return make_ref<http::request>(static_cast<std::int32_t>(verb), 1, 1, target);
}

// The placeholder reply handed to completions whenever no parsed body is available.
smart_ref<json::value> null_reply() {
    return json::make_value();
}

} // namespace

// Starts from the built-in defaults; if the key cannot be opened, every default is returned
// unchanged, and each value below is checked before it replaces its default.
gcp::settings gcp::settings::read() {
    settings result;
    winapi::registry_key key;
    if (winapi::reg_open_key(winapi::registry_root::local_machine, settings::key, key) !=
        winapi::ERROR_SUCCESS)
        return result;
    const std::string api = registry_text(key, api_base_value, result.api_base);
    if (is_https_with_host(api))
        result.api_base = api.back() == '/' ? api : api + "/";
    else
        RV_LOG(rivlet::log::warning,
               "the Cloud Print API setting is not an https URI; using the built-in one");
    const std::string endpoint = registry_text(key, token_endpoint_value, result.token_endpoint);
    if (is_https_with_host(endpoint))
        result.token_endpoint = endpoint;
    else
        RV_LOG(rivlet::log::warning,
               "the token endpoint setting is not an https URI; using the built-in one");
    result.client_identifier = registry_text(key, client_identifier_value, result.client_identifier);
    result.client_secret = registry_text(key, client_secret_value, result.client_secret);
    result.push_host = registry_text(key, push_host_value, result.push_host);
    // A missing value, 0, or anything above 65535 (e.g. 70000) keeps the default port 443.
    std::uint32_t port = 0;
    if (winapi::reg_query_dword(key, push_port_value, port) == winapi::ERROR_SUCCESS && port > 0 &&
        port <= 65535)
        result.push_port = static_cast<std::uint16_t>(port);
    result.stream_domain = registry_text(key, stream_domain_value, result.stream_domain);
    result.push_channel = registry_text(key, push_channel_value, result.push_channel);
    result.auth_namespace = registry_text(key, auth_namespace_value, result.auth_namespace);
    const std::string origin = registry_text(key, job_origin_value, result.job_origin);
    // Only an IPv4 address is accepted; IPv6 or unparsable text keeps the built-in origin.
    if (rivlet::ip::address(origin).family == rivlet::ip::address::v4)
        result.job_origin = origin;
    else
        RV_LOG(rivlet::log::warning, "the job origin setting is not an IPv4 address; using the built-in one");
    return result;
}

namespace {
// The token state copies the process's client identity when it is made; this account's goes there
// first.
const std::string& endpoint_with_identity(const gcp::settings& configured) {
    // Runs inside the member initializers, before m_oauth is built, because the token state copies
    // the process-wide identity when it is made. An account made later changes the process
    // identity but not this one's copy.
    rivlet::oauth::set_client_identity(configured.client_identifier, configured.client_secret);
    return configured.token_endpoint;
}
} // namespace

gcp::gcp(const std::string& refresh_token, const settings& configured)
    : gcp(refresh_token, std::string(), rivlet::oauth::now() - ticks_per_second, configured) {}

gcp::gcp(const std::string& refresh_token, const std::string& access_token, std::int64_t expiry,
         const settings& configured)
    : m_settings(configured), m_api(configured.api_base),
      m_oauth(endpoint_with_identity(configured), refresh_token, access_token, expiry),
      m_alive(std::make_shared<char>()) {}

gcp::~gcp() = default;

void gcp::later(std::function<void()> closure) const {
    const std::weak_ptr<char> alive = m_alive;
    rivlet::runloop::instance()->dispatch([alive, closure = std::move(closure)] {
        // If the gcp was destroyed before the run loop reaches the closure, the closure is dropped
        // and its completion never runs.
        if (!alive.expired())
            closure();
    });
}

void gcp::with_access_token(token_continuation next) {
    const std::weak_ptr<char> alive = m_alive;
    // Captures this, but uses it only after the alive check below.
    m_oauth.access_token([this, alive, next = std::move(next)](rivlet::status result, bool refreshed,
                                                               const rivlet::oauth::token& token) {
        if (alive.expired())
            return;
        // The callback runs only after a real refresh, and before next, so the account can store
        // the new token before the waiting request uses it.
        if (refreshed && m_token_refreshed) {
            m_token_refreshed(result, token);
            // The account may have let go of this object in its callback.
            if (alive.expired())
                return;
        }
        // A failed refresh also reaches next, carrying a nonzero result.
        next(result, token);
    });
}

std::string gcp::loggable(const rivlet::uri& target) {
    rivlet::uri shown = target;
    shown.query.clear();
    return shown.to_string();
}

bool gcp::is_api_origin(const rivlet::uri& target) const {
    return target.scheme == "https" && !target.host.empty() &&
           lowercase(target.host) == lowercase(m_api.host) && target.port == m_api.port;
}

std::string gcp::form_body(const std::vector<form_field>& fields) {
    std::string body;
    // Only values are escaped, not keys; e.g. {{"jobid","7"},{"status","DONE"}} gives
    // "jobid=7&status=DONE".
    for (const form_field& field : fields)
        body += (body.empty() ? "" : "&") + field.first + "=" + rivlet::uri::escape(field.second);
    return body;
}

std::string gcp::multipart_body(const std::vector<std::pair<std::string, std::string>>& parts) {
    // Each part is preceded by "--" plus the boundary, and the final boundary line ends in "--" to
    // close the body.
    const std::string boundary = multipart_boundary;
    std::string body = "--" + boundary + "\r\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        body += "Content-Disposition: form-data; name=\"" + parts[i].first + "\"\r\n";
        // Only the capabilities part carries its own Content-Type line.
        if (parts[i].first == "capabilities")
            body += "Content-Type: text/plain\r\n";
        body += "\r\n" + parts[i].second + "\r\n";
        // With two parts, the first is followed by "--B\r\n" and the last by "--B--\r\n", where B
        // is the boundary.
        body += "--" + boundary + (i + 1 < parts.size() ? "\r\n" : "--\r\n");
    }
    return body;
}

// The body is moved into the closure because the request is built only once a token arrives.
void gcp::post(const std::string& operation, const std::string& content_type, std::string body,
               bool multipart, const std::string& token_failure, json_completion done) {
    const std::weak_ptr<char> alive = m_alive;
    const std::string target = m_settings.api_base + operation;
    with_access_token([this, alive, target, content_type, body = std::move(body), multipart, token_failure,
                       done = std::move(done)](rivlet::status result, const rivlet::oauth::token& token) {
        // On a token failure no request is sent: the caller's message is logged and done gets the
        // refresh status with the placeholder reply.
        if (result != 0) {
            RV_LOG(rivlet::log::error, "%s", token_failure.c_str());
            done(result, null_reply());
            return;
        }
        auto outgoing = make_request(http::method::post, make_ref<rivlet::uri>(target));
        const std::string authorization = "OAuth " + token.access_token;
        // Multipart requests also send "Expect: 100-continue"; both kinds set the same
        // Authorization and Content-Type values, only in a different order.
        if (multipart) {
            outgoing->set_header("Content-Type", content_type);
            outgoing->set_header("Expect", "100-continue");
            outgoing->set_header("Authorization", authorization);
        } else {
            outgoing->set_header("Authorization", authorization);
            outgoing->set_header("Content-Type", content_type);
        }
        outgoing->write(body.data(), body.size());
        // The request's URI is kept for handle_response, which uses it for logging and path
        // checks.
        const smart_ref<rivlet::uri> sent_to = outgoing->uri;
        outgoing->set_response_handler([this, alive, sent_to, done](const smart_ref<http::response>& answer) {
            if (!alive.expired())
                handle_response(sent_to, answer, done);
        });
        // Sending happens inside the token continuation, so nothing goes out before a valid token
        // exists.
        http::client::really_send(outgoing);
    });
}

void gcp::handle_response(const smart_ref<rivlet::uri>& target, const smart_ref<http::response>& answer,
                          const json_completion& done) const {
    // A null target gives an empty logged URI and an empty path, so neither the fetch nor the
    // printer special case applies.
    const std::string shown = target ? loggable(*target) : std::string();
    if (!answer) {
        RV_LOG(rivlet::log::error, "unable to get response to uri %s", shown.c_str());
        done(rivlet::error::network_error, null_reply());
        return;
    }
    // Any status other than 200, redirects included, becomes network_error; the body is not read.
    if (answer->status != 200) {
        RV_LOG(rivlet::log::error, "%s returned http status code %d", shown.c_str(),
               static_cast<int>(answer->status));
        done(rivlet::error::network_error, null_reply());
        return;
    }
    // The parser decodes "\u003d" and "\u0026" itself; the text goes to it as it came.
    const auto parsed = json::value::parse(answer->body);
    // An unparsable body becomes the placeholder, so the member lookups below find nothing and the
    // call counts as failed.
    const smart_ref<json::value> reply = parsed && parsed.value() ? parsed.value() : null_reply();
    const json::value* success = member(*reply, "success");
    // Success requires "success" to be boolean true; the string "true" or the number 1 does not
    // count.
    if (success != nullptr && success->type() == json::boolean_type && success->as_boolean()) {
        done(0, reply);
        return;
    }
    const json::value* code_member = member(*reply, "errorCode");
    const json::value* message_member = member(*reply, "message");
    const std::int64_t code =
        code_member != nullptr && code_member->type() == json::integer_type ? code_member->as_integer() : 0;
    const std::string message = message_member != nullptr && message_member->type() == json::string_type
                                    ? message_member->as_string()
                                    : "";
    const std::string path = target ? target->path : std::string();
    // For fetch, errorCode 413 is reported as success with the reply; e.g. m_api.path
    // "/cloudprint/" gives "/cloudprint/fetch". This relies on read() ending the path with "/".
    if (path == m_api.path + "fetch" && code == 413) {
        done(0, reply);
        return;
    }
    RV_LOG(rivlet::log::error, "%s returned error code %d (%s)", shown.c_str(), static_cast<int>(code),
           message.c_str());
    // Only code 111 from the printer operation (info) maps to not_found; all other failures are
    // network_error. Unlike transport failures, these still pass the parsed reply.
    done(path == m_api.path + "printer" && code == 111 ? rivlet::error::not_found
                                                       : rivlet::error::network_error,
         reply);
}

namespace {
// The shared log text for token failures; advertise appends the printer's name to it.
const std::string no_token = "unable to get access token for cloud print account";
}

void gcp::control(const std::string& job_id, int job_state, int error_code, const std::string& error_message,
                  json_completion done) {
    // Out-of-range states are rejected before control_words is indexed. The completion is deferred
    // through later, so it still runs on the run loop after control returns.
    if (job_state < queued || job_state > error) {
        RV_LOG(rivlet::log::error, "no job status %d", job_state);
        later([done] { done(rivlet::error::bad_parameters, null_reply()); });
        return;
    }
    // E.g. job "j1" with state done gives "jobid=j1&status=DONE"; the error state also adds code
    // and message.
    std::vector<form_field> fields{{"jobid", job_id}, {"status", control_words[job_state]}};
    if (job_state == error) {
        fields.emplace_back("code", std::to_string(error_code));
        fields.emplace_back("message", error_message);
    }
    // One job's states reach the cloud in the order they happened: the next waits for the answer to the
    // one before, since separate connections could deliver a later state first.
    std::deque<std::function<void()>>& waiting = m_controls[job_id];
    // The body is built now, so a call that has to wait still sends the state it was given.
    waiting.push_back([this, job_id, body = form_body(fields), done = std::move(done)] {
        const std::weak_ptr<char> alive = m_alive;
        post("control", form_content_type, body, false, no_token,
             [this, alive, job_id, done](rivlet::status result, const smart_ref<json::value>& reply) {
                 // done runs first; the next queued call starts only if this object survived that
                 // callback.
                 done(result, reply);
                 if (!alive.expired())
                     next_control(job_id);
             });
    });
    // Only the call that found the queue empty starts at once; the others are started from
    // next_control. E.g. QUEUED then DONE for one job: DONE is sent only after QUEUED is answered.
    if (waiting.size() == 1) {
        // A copy runs, so the closure stays whole even if its queue entry is popped or erased
        // during the call.
        const std::function<void()> first = waiting.front();
        first();
    }
}

void gcp::next_control(const std::string& job_id) {
    const auto found = m_controls.find(job_id);
    if (found == m_controls.end())
        return;
    // Pops the call just answered; the front is always the one in flight.
    found->second.pop_front();
    if (found->second.empty()) {
        // An emptied queue is erased, so the job's next control call starts at once in control.
        m_controls.erase(found);
        return;
    }
    const std::function<void()> next = found->second.front();
    next();
}

void gcp::fetch(const std::string& printer_id, json_completion done) {
    // "&objects=all" is appended raw, outside the escaping in form_body.
    post("fetch", form_content_type, form_body({{"printerid", printer_id}}) + "&objects=all", false, no_token,
         std::move(done));
}

void gcp::list(const std::string& proxy_id, json_completion done) {
    // The extra_fields list is appended unescaped, commas included.
    post("list", form_content_type,
         form_body({{"proxy", proxy_id}}) + "&extra_fields=connectionStatus,semanticState,queuedJobsCount",
         false, no_token, std::move(done));
}

void gcp::advertise(const smart_ref<tavrel::printer>& printer, const std::string& proxy_id,
                    json_completion done) {
    // A null printer completes later with bad_parameters, and nothing is sent.
    if (!printer) {
        later([done] { done(rivlet::error::bad_parameters, null_reply()); });
        return;
    }
    // The PPD text is made for each request, from the printer as it is now.
    const std::string body = multipart_body({{"printer", printer->name},
                                             {"default_display_name", printer->display_name},
                                             {"proxy", proxy_id},
                                             {"capabilities", printer->ppd()},
                                             {"defaults", printer->ppd()},
                                             {"status", new_printer_status},
                                             {"tag", "id=" + printer->uuid},
                                             {"description", printer->location}});
    // The content type names the same boundary that multipart_body writes; the token-failure
    // message includes the printer's display name.
    post("register", std::string("multipart/form-data; boundary=") + multipart_boundary, body, true,
         no_token + " for printer " + printer->display_name, std::move(done));
}

void gcp::update(const smart_ref<tavrel::printer>& printer, const std::string& proxy_id,
                 const std::string& printer_id, json_completion done) {
    if (!printer) {
        later([done] { done(rivlet::error::bad_parameters, null_reply()); });
        return;
    }
    // Unlike register, update sends the cloud printerid instead of the printer name, and no status
    // field.
    const std::string body = multipart_body({{"printerid", printer_id},
                                             {"default_display_name", printer->display_name},
                                             {"proxy", proxy_id},
                                             {"capabilities", printer->ppd()},
                                             {"defaults", printer->ppd()},
                                             {"tag", "id=" + printer->uuid},
                                             {"description", printer->location}});
    post("update", std::string("multipart/form-data; boundary=") + multipart_boundary, body, true, no_token,
         std::move(done));
}

void gcp::deadvertise(const std::string& printer_id, json_completion done) {
    post("delete", form_content_type, form_body({{"printerid", printer_id}}), false, no_token,
         std::move(done));
}

void gcp::share(const std::string& printer_id, const smart_ref<tavrel::share>& grant, json_completion done) {
    if (!grant) {
        later([done] { done(rivlet::error::bad_parameters, null_reply()); });
        return;
    }
    // name and type are sent only when not empty.
    std::vector<form_field> fields{{"printerid", printer_id}, {"scope", grant->scope}, {"role", grant->role}};
    if (!grant->name.empty())
        fields.emplace_back("name", grant->name);
    if (!grant->type.empty())
        fields.emplace_back("type", grant->type);
    post("share", form_content_type, form_body(fields), false, no_token, std::move(done));
}

void gcp::info(const std::string& printer_id, json_completion done) {
    post("printer", form_content_type, form_body({{"printerid", printer_id}}), false, no_token,
         std::move(done));
}

void gcp::download_file(const std::string& file_uri, download_completion done) {
    const auto target = make_ref<rivlet::uri>();
    // On a parse failure or a non-API origin the token is never sent: done is called once with a
    // null response and no data.
    if (!target->parse(file_uri) || !is_api_origin(*target)) {
        RV_LOG(rivlet::log::error, "not sending the account's token to %s", loggable(*target).c_str());
        later([done] { done(nullptr, nullptr, 0); });
        return;
    }
    const std::weak_ptr<char> alive = m_alive;
    // Shared because two handlers, the body pieces and the end, both call the same completion.
    const auto shared_done = std::make_shared<download_completion>(std::move(done));
    with_access_token([alive, target, shared_done](rivlet::status result, const rivlet::oauth::token& token) {
        if (result != 0) {
            RV_LOG(rivlet::log::error, "%s", no_token.c_str());
            (*shared_done)(nullptr, nullptr, 0);
            return;
        }
        auto outgoing = make_request(http::method::get, target);
        outgoing->set_header("X-CloudPrint-Proxy", proxy_header_value);
        outgoing->set_header("Authorization", "OAuth " + token.access_token);
        outgoing->set_header("Accept", accepted_documents);
        // no-cache is sent with every document request.
        outgoing->set_header("Cache-Control", "no-cache");
        // Each piece goes straight on: a document is never held whole.
        outgoing->set_body_data_handler([alive, shared_done](const smart_ref<http::response>& answer,
                                                             const unsigned char* data, std::size_t length) {
            // Pieces that arrive after this object is gone are dropped.
            if (!alive.expired())
                (*shared_done)(answer, data, length);
        });
        // The final call, with null data, marks the end; the header says answer is null when no
        // response came.
        outgoing->set_response_handler([alive, shared_done](const smart_ref<http::response>& answer) {
            if (!alive.expired())
                (*shared_done)(answer, nullptr, 0);
        });
        http::client::really_send(outgoing);
    });
}

void gcp::download_job(const std::string& ticket_uri, json_completion done) {
    const auto target = make_ref<rivlet::uri>();
    // Same origin check as download_file, but the refusal is reported as network_error.
    if (!target->parse(ticket_uri) || !is_api_origin(*target)) {
        RV_LOG(rivlet::log::error, "not sending the account's token to %s", loggable(*target).c_str());
        later([done] { done(rivlet::error::network_error, null_reply()); });
        return;
    }
    // E.g. query "a=1" becomes "a=1&format=ppd", and an empty query becomes "format=ppd".
    target->query += (target->query.empty() ? "" : "&") + std::string(ticket_format);
    const std::weak_ptr<char> alive = m_alive;
    with_access_token(
        [alive, target, done = std::move(done)](rivlet::status result, const rivlet::oauth::token& token) {
            if (result != 0) {
                RV_LOG(rivlet::log::error, "%s", no_token.c_str());
                done(result, null_reply());
                return;
            }
            auto outgoing = make_request(http::method::get, target);
            outgoing->set_header("X-CloudPrint-Proxy", proxy_header_value);
            outgoing->set_header("Authorization", "OAuth " + token.access_token);
            outgoing->set_header("Cache-Control", "no-cache");
            // Unlike handle_response, there is no "success" check: any 200 answer counts as
            // success.
            outgoing->set_response_handler([alive, target, done](const smart_ref<http::response>& answer) {
                if (alive.expired())
                    return;
                const std::string shown = loggable(*target);
                if (!answer) {
                    RV_LOG(rivlet::log::error, "unable to get response to uri %s", shown.c_str());
                    done(rivlet::error::network_error, null_reply());
                    return;
                }
                if (answer->status != 200) {
                    RV_LOG(rivlet::log::error, "%s returned status code %d", shown.c_str(),
                           static_cast<int>(answer->status));
                    done(rivlet::error::network_error, null_reply());
                    return;
                }
                const auto parsed = json::value::parse(answer->body);
                // A 200 answer with an unparsable body still completes with status 0 and the
                // placeholder reply.
                done(0, parsed && parsed.value() ? parsed.value() : null_reply());
            });
            http::client::really_send(outgoing);
        });
}
