// The HTTP client: connecting through the scheme's chain, the standard headers, redirects, the retry
// after a proxy's 407 and the exchange's time limit.
#include "Rivlet/RVHTTPClient.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace rivlet::http {

namespace {

constexpr std::uint32_t default_timeout_ms = 120 * 1000;
std::atomic<std::uint32_t> timeout_ms{default_timeout_ms};

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// True when the request goes to an HTTP proxy in absolute form; only then may it carry the proxy's
// credentials. A tunnelled request travels to the origin, which must never see them.
bool forwarded_by_proxy(const rivlet::uri& target) {
    const smart_ref<proxy> current = proxy::current();
    return current && current->is_http() && target.scheme == "http" && !current->bypass(target);
}

// A URI for the log: never its query, which may carry a token or other secrets.
std::string loggable(const smart_ref<rivlet::uri>& target) {
    if (!target)
        return std::string();
    rivlet::uri shown = *target;
    shown.query.clear();
    return shown.to_string();
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302;
}

// "100 Continue" and its kind come before the answer and carry no body; 101 ends the exchange.
bool is_interim(std::uint16_t status) {
    return status >= 100 && status < 200 && status != 101;
}

// The answer to the parser for a response whose body nobody reads: a body of known length is read and
// dropped, which keeps the parser in step; any other is not read at all.
int skip_body(const header_map& headers) {
    const auto encoding = find_header(headers, "Transfer-Encoding");
    const bool chunked =
        encoding != headers.end() && lowercase(encoding->second).find("chunked") != std::string::npos;
    return chunked || find_header(headers, "Content-Length") != headers.end() ? 0 : 1;
}

} // namespace

client::client(const smart_ref<request>& outgoing) : m_request(outgoing) {
    m_connection = make_ref<connection>(smart_ref<connection::handler>(this));
}

client::~client() = default;

std::string client::user_agent() {
    return "Rivlet/2 " + platform::os_description();
}

void client::set_timeout(std::uint32_t milliseconds) {
    timeout_ms = milliseconds;
}

void client::really_send(const smart_ref<request>& outgoing) {
    start(outgoing, 0);
}

void client::start(const smart_ref<request>& outgoing, int proxy_tries) {
    if (!outgoing)
        return;
    const auto made = make_ref<client>(outgoing);
    made->m_proxy_tries = proxy_tries;
    made->connect();
}

void client::connect() {
    const smart_ref<client> self(this);
    const smart_ref<rivlet::uri> target = m_request->uri;
    m_credentials_seen = proxy::credentials_given();
    start_timer();
    m_connection->connect(target, [self, target](status result) {
        if (self->m_finished) {
            // Abandoned meanwhile (the time limit): the connection has no use any more.
            if (self->m_connection)
                self->m_connection->disconnect();
            self->m_connection = nullptr;
            return;
        }
        if (result != 0) {
            RV_LOG(log::error, "received error %d trying to connect to uri '%s'", result,
                   loggable(target).c_str());
            self->m_connection = nullptr;
            self->finish(nullptr);
            return;
        }
        self->add_standard_headers();
        self->m_connection->send(smart_ref<message>(self->m_request));
    });
}

void client::add_standard_headers() {
    request& r = *m_request;
    const std::string host = r.uri ? r.uri->host : std::string();
    r.set_header("Host", host.find(':') != std::string::npos ? "[" + host + "]" : host);
    r.set_header("User-Agent", user_agent());
    r.set_header("Connection", "keep-alive");
    const smart_ref<proxy> current = proxy::current();
    if (r.uri && forwarded_by_proxy(*r.uri) && !current->authorization.empty()) {
        r.set_header("Proxy-Authorization", "basic " + current->authorization);
        r.set_header("Proxy-Connection", "keep-alive");
    } else {
        r.remove_header("Proxy-Authorization");
        r.remove_header("Proxy-Connection");
    }
    if (!r.body.empty())
        r.set_header("Content-Length", static_cast<std::int64_t>(r.body.size()));
}

void client::process_will_begin(const smart_ref<connection>&) {}

void client::message_will_begin(const smart_ref<connection>&) {
    if (m_request && !m_ignore_rest)
        m_request->response_started = true;
}

int client::uri_was_received(const smart_ref<connection>&, const char*, std::size_t) {
    // A request line where a response was expected: the exchange is broken.
    RV_LOG(log::error, "received a request where a response was expected");
    return -1;
}

int client::headers_were_received(const smart_ref<connection>& source, const header_map& headers) {
    // Bytes after the response (a skipped body) are not a second answer.
    if (m_ignore_rest || !m_request)
        return -1;
    m_response =
        make_ref<response>(source->parsed_major(), source->parsed_minor(), source->parsed_status(), false);
    m_response->set_headers(headers);
    const std::uint16_t status = m_response->status;

    if (is_interim(status))
        return 1;
    if (is_redirect(status)) {
        const auto location = find_header(headers, "Location");
        if (location != headers.end() && m_request->redirect_count < m_request->redirect_limit &&
            prepare_redirect(location->second)) {
            m_redirect_target = location->second;
            ++m_request->redirect_count;
        }
        if (!m_redirect_target.empty()) {
            RV_LOG(log::debug, "redirecting HTTP request to %s", loggable(m_request->uri).c_str());
            const smart_ref<request> carried = std::move(m_request);
            m_request = nullptr;
            start(carried, m_proxy_tries);
        }
        return skip_body(headers);
    }
    if (status == 407)
        return skip_body(headers);
    m_request->notify_headers(m_response);
    m_request->set_headers_handler(nullptr);
    // The answer to a HEAD request announces a body that does not follow.
    return m_request->method_number == static_cast<std::int32_t>(method::head) ? 1 : 0;
}

bool client::prepare_redirect(const std::string& location) {
    request& r = *m_request;
    const smart_ref<rivlet::uri> from = r.uri;
    std::string text = location;
    // An absolute path stays with the current origin.
    if (from && text.size() > 0 && text[0] == '/' && (text.size() == 1 || text[1] != '/')) {
        const bool bracketed = from->host.find(':') != std::string::npos;
        text = from->scheme + "://" + (bracketed ? "[" + from->host + "]" : from->host) + ":" +
               std::to_string(from->port) + text;
    }
    auto target = make_ref<rivlet::uri>();
    if (!target->parse(text) || (target->scheme != "http" && target->scheme != "https") ||
        target->host.empty()) {
        RV_LOG(log::warning, "not following a redirect to an unusable location");
        return false;
    }
    if (from && from->scheme == "https" && target->scheme == "http") {
        RV_LOG(log::warning, "not following a redirect from https to http");
        return false;
    }
    const bool other_host =
        !from || lowercase(from->host) != lowercase(target->host) || from->port != target->port;
    const bool becomes_get = r.method_number == static_cast<std::int32_t>(method::post);
    if (becomes_get)
        r.method_number = static_cast<std::int32_t>(method::get);
    if (other_host) {
        // Credentials meant for one server are not handed to another.
        r.remove_header("Authorization");
        r.authorization.clear();
        r.user.clear();
        r.password.clear();
    }
    if (becomes_get || other_host) {
        r.body.clear();
        r.remove_header("Content-Length");
        r.remove_header("Content-Type");
        r.content_length = 0;
    }
    r.uri = target;
    return true;
}

int client::body_was_received(const smart_ref<connection>&, const char* bytes, std::size_t length) {
    if (m_ignore_rest || !m_request || !m_response || is_redirect(m_response->status) ||
        m_response->status == 407)
        return 0;
    m_body_bytes += length;
    if (m_body_bytes > max_body_size) {
        RV_LOG(log::error, "HTTP response body larger than %zu bytes", max_body_size);
        return -1;
    }
    m_request->notify_body_data(m_response, reinterpret_cast<const unsigned char*>(bytes), length);
    return 0;
}

int client::message_was_received(const smart_ref<connection>&) {
    if (m_ignore_rest)
        return 0;
    if (m_response && is_interim(m_response->status)) {
        // The real answer follows on the same connection.
        m_response = nullptr;
        return 0;
    }
    m_ignore_rest = true;
    m_done = true;
    stop_timer();
    if (!m_request)
        return 0; // a redirect carried the request on
    if (m_response && m_response->status == 407 && m_request->uri && forwarded_by_proxy(*m_request->uri) &&
        m_proxy_tries < max_proxy_retries) {
        const std::function<bool()>& ask = proxy::credentials_callback();
        if (ask && ask()) {
            m_finished = true;
            const smart_ref<request> carried = std::move(m_request);
            m_request = nullptr;
            start(carried, m_proxy_tries + 1);
            return 0;
        }
    }
    finish(m_response);
    return 0;
}

void client::process_did_end(const smart_ref<connection>&) {
    if (!m_done || !m_connection)
        return;
    const smart_ref<connection> ending = std::move(m_connection);
    m_connection = nullptr;
    ending->disconnect();
}

void client::connection_was_closed(const smart_ref<connection>&) {
    stop_timer();
    if (!m_done && m_request && !m_finished && m_proxy_tries < max_proxy_retries &&
        proxy::credentials_given() != m_credentials_seen) {
        // A tunnel's proxy asked for credentials, got them and ended the connection: a new one.
        m_finished = true;
        const smart_ref<request> carried = std::move(m_request);
        m_request = nullptr;
        m_connection = nullptr;
        start(carried, m_proxy_tries + 1);
        return;
    }
    if (!m_done && m_request)
        finish(nullptr);
    m_connection = nullptr;
}

void client::finish(const smart_ref<response>& answer) {
    stop_timer();
    if (m_finished || !m_request)
        return;
    m_finished = true;
    const smart_ref<request> r = std::move(m_request);
    m_request = nullptr;
    r->notify_response(answer);
    r->set_headers_handler(nullptr);
    r->set_body_data_handler(nullptr);
    r->set_response_handler(nullptr);
}

void client::start_timer() {
    const std::uint32_t limit = timeout_ms;
    if (limit == 0)
        return;
    auto loop = runloop::instance();
    m_timer = loop->create_timer(limit);
    const smart_ref<client> self(this);
    loop->schedule(m_timer, [self](void* fired) {
        self->m_timer = nullptr;
        runloop::instance()->cancel(fired); // a fired timer stays until cancelled
        if (self->m_finished)
            return;
        RV_LOG(log::error, "HTTP exchange timed out");
        const smart_ref<connection> ending = self->m_connection;
        self->finish(nullptr);
        if (ending)
            ending->disconnect();
        self->m_connection = nullptr;
    });
}

void client::stop_timer() {
    if (m_timer == nullptr)
        return;
    void* timer = m_timer;
    m_timer = nullptr;
    runloop::instance()->cancel(timer);
}

} // namespace rivlet::http
