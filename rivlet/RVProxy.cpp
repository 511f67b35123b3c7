// The proxy setting: its JSON form, comparison, credentials, the direct-connection rule, and the
// process-wide current proxy with its observers.
#include "Rivlet/RVProxy.h"

#include "Rivlet/RVCodec.h"

#include <utility>

namespace rivlet {

namespace {

struct proxy_state {
    smart_ref<proxy> current;
    std::vector<std::pair<cookie*, proxy::observer>> observers;
    std::function<bool()> credentials_callback;
};

// Lives until the end of the process, so that cookies released late still find their list.
proxy_state& state() {
    static proxy_state* the_state = new proxy_state();
    return *the_state;
}

std::string text_of(json::value& member) {
    return member.type() == json::string_type ? member.as_string() : std::string();
}

} // namespace

proxy::proxy(const smart_ref<rivlet::uri>& server) : uri(server) {}

proxy::proxy(json::value& source) {
    const smart_ref<json::value> server = source["uri"];
    if (server->type() == json::string_type)
        uri = make_ref<rivlet::uri>(server->as_string());
    authorization = text_of(*source["authorization"]);
    const smart_ref<json::value> list = source["bypass"];
    if (list->type() == json::array_type)
        for (std::size_t i = 0; i < list->size(); ++i)
            bypass_list.push_back(text_of(*list->element(i)));
}

void proxy::to_json(json::value& target) const {
    if (uri)
        target["uri"]->assign(json::value(uri->to_string()));
    target["authorization"]->assign(json::value(authorization));
    if (!bypass_list.empty()) {
        const smart_ref<json::value> list = json::make_array();
        for (const std::string& entry : bypass_list)
            list->push_back(json::make_value(entry));
        target["bypass"]->assign(*list);
    }
}

bool proxy::equals(const object& other) const {
    const auto* that = dynamic_cast<const proxy*>(&other);
    if (that == nullptr)
        return false;
    if (!uri || !that->uri)
        return !uri && !that->uri;
    return uri->to_string() == that->uri->to_string() && authorization == that->authorization;
}

bool proxy::equals(const smart_ref<proxy>& other) const {
    return other && equals(static_cast<const object&>(*other));
}

bool proxy::is_http() const {
    return uri && uri->scheme == "http";
}

void proxy::credentials(std::string& user, std::string& password) const {
    const std::string decoded = base64::decode(authorization);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
}

bool proxy::bypass(const rivlet::uri& target) const {
    return !uri || target.host == "localhost" || target.host == "127.0.0.1";
}

smart_ref<proxy> proxy::current() {
    const smart_ref<proxy>& held = state().current;
    return held ? held : none();
}

void proxy::set_current(const smart_ref<proxy>& next) {
    proxy_state& s = state();
    const smart_ref<proxy> chosen = next ? next : none();
    if (s.current && s.current->equals(chosen))
        return;
    s.current = chosen;
    // Observers may add or remove observers, so walk by index with a copy of each.
    for (std::size_t i = 0; i < s.observers.size(); ++i) {
        const observer callback = s.observers[i].second;
        callback(chosen);
    }
}

const smart_ref<proxy>& proxy::none() {
    static const smart_ref<proxy>* empty = new smart_ref<proxy>(make_ref<proxy>());
    return *empty;
}

void proxy::add_observer(std::shared_ptr<cookie>* registration, observer callback) {
    cookie* key = nullptr;
    if (registration != nullptr) {
        *registration = std::make_shared<cookie>([](cookie* c) { remove_observer(c); });
        key = registration->get();
    }
    state().observers.emplace_back(key, std::move(callback));
}

void proxy::remove_observer(cookie* registration) {
    auto& observers = state().observers;
    for (auto it = observers.begin(); it != observers.end(); ++it) {
        if (it->first == registration) {
            observers.erase(it);
            return;
        }
    }
}

std::function<bool()>& proxy::credentials_callback() {
    return state().credentials_callback;
}

} // namespace rivlet
