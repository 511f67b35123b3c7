// A PAM module for the tests whose every check first waits at a gate: it writes the user's name as a
// line of the file started=PATH, then waits until the file gate=PATH exists (a minute at most) and
// lets the stack go on. It runs in the checking thread itself: a module that forks (pam_exec) from a
// process whose other threads are allocating can leave a child that never gets to exec under the
// sanitizers, holding its check for ever.
#include <security/pam_modules.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string argument(int argc, const char** argv, const char* name) {
    const std::size_t length = std::strlen(name);
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    return std::string();
}

} // namespace

extern "C" int pam_sm_authenticate(pam_handle_t* handle, int, int argc, const char** argv) {
    const std::string started = argument(argc, argv, "started");
    const std::string gate = argument(argc, argv, "gate");
    const void* user = nullptr;
    if (started.empty() || gate.empty() || pam_get_item(handle, PAM_USER, &user) != PAM_SUCCESS ||
        user == nullptr)
        return PAM_AUTH_ERR;
    const std::string line = std::string(static_cast<const char*>(user)) + "\n";
    const int file = ::open(started.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return PAM_AUTH_ERR;
    // One write of the whole line: the checks of other threads append beside it.
    const bool written = ::write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(file);
    if (!written)
        return PAM_AUTH_ERR;
    struct stat seen;
    for (int tries = 0; tries < 6000 && ::stat(gate.c_str(), &seen) != 0; ++tries) {
        const timespec pause = {0, 10 * 1000 * 1000}; // a file has no wait of its own to block on
        ::nanosleep(&pause, nullptr);
    }
    return PAM_SUCCESS;
}

extern "C" int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
    return PAM_SUCCESS;
}
