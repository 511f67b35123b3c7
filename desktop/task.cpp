// The task base with its defaults, the ping task (login, then ping with the token it gave) and the
// pong task that the service starts as the pinged user.
#include "task.h"

#include "app.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

namespace tavrel {

namespace {

const char* const service_address = "ws://127.0.0.1:9631/jsonrpc";

} // namespace

void task::run() {
    rivlet::runloop::instance()->run(rivlet::runloop::until_stopped);
}

bool task::exit_on_disconnect() {
    return true;
}

rivlet::smart_ref<rivlet::uri> task::service_uri() {
    return rivlet::make_ref<rivlet::uri>(service_address);
}

rivlet::smart_ref<task> ping::create() {
    return rivlet::make_ref<ping>();
}

// Only an administrator's token may ask for a ping: the login proves the password first, and a refused
// login ends the task as a failed ping does.
void ping::did_connect() {
    app* application = app::instance();
    const rivlet::smart_ref<daemon_stub> stub = application->daemon();
    const std::string user = application->user_name;
    const std::string password = application->password;
    stub->login(user, password, [stub, user, password](int status, const std::string&) {
        if (status != 0) {
            RV_LOG(rivlet::log::info, "pinged: %d", status);
            app::instance()->exit();
            return;
        }
        stub->ping(user, password, [](int result) {
            RV_LOG(rivlet::log::info, "pinged: %d", result);
            app::instance()->exit();
        });
    });
}

rivlet::smart_ref<task> pong::create() {
    return rivlet::make_ref<pong>();
}

void pong::did_connect() {
    const std::string user = rivlet::platform::user_name();
    RV_LOG(rivlet::log::info, "%s", user.c_str());
    app::instance()->exit();
}

} // namespace tavrel
