// fork and execve under another account, exec failures carried back over a pipe, and the pidfd wait.
#include "winapi/process_create.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace winapi {

namespace {

// Pointers into strings that outlive the fork, ended by a null pointer as execve wants.
std::vector<char*> pointer_vector(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

bool must_switch_account(const token* as_user) {
    if (as_user == nullptr)
        return false;
    return ::geteuid() == 0 || as_user->uid != ::geteuid() || as_user->gid != ::getegid();
}

void close_descriptors_except(int kept, long max_descriptors) {
    if (::close_range(3, static_cast<unsigned>(kept - 1), 0) == 0 &&
        ::close_range(static_cast<unsigned>(kept + 1), ~0u, 0) == 0)
        return;
    for (int descriptor = 3; descriptor < max_descriptors; ++descriptor) {
        if (descriptor != kept)
            ::close(descriptor);
    }
}

// The child between fork and exec: only async-signal-safe calls, everything prepared beforehand.
[[noreturn]] void run_child(int null_descriptor, int error_pipe, long max_descriptors, bool switch_account,
                            const token* as_user, const std::vector<gid_t>& groups, const char* application,
                            char* const* argv, char* const* envp, const char* current_directory) {
    ::sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct ::sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &default_action, nullptr);
    ::setsid();

    int error = 0;
    for (int standard = 0; standard < 3 && error == 0; ++standard) {
        if (::dup2(null_descriptor, standard) < 0)
            error = errno;
    }
    close_descriptors_except(error_pipe, max_descriptors);
    if (error == 0 && switch_account) {
        if (::setgroups(groups.size(), groups.data()) != 0 ||
            ::setresgid(as_user->gid, as_user->gid, as_user->gid) != 0 ||
            ::setresuid(as_user->uid, as_user->uid, as_user->uid) != 0)
            error = errno;
    }
    if (error == 0 && current_directory != nullptr && ::chdir(current_directory) != 0)
        error = errno;
    if (error == 0) {
        ::execve(application, argv, envp);
        error = errno;
    }
    while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Reads the child's exec error, or 0 when exec closed the pipe.
int read_child_error(int error_pipe) {
    int error = 0;
    for (;;) {
        const ssize_t count = ::read(error_pipe, &error, sizeof error);
        if (count < 0 && errno == EINTR)
            continue;
        return count == static_cast<ssize_t>(sizeof error) ? error : 0;
    }
}

// /dev/null above the standard descriptors, so that dup2 onto them always makes a new descriptor.
int open_null_device() {
    const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (opened < 0 || opened > 2)
        return opened;
    const int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(opened);
    errno = error;
    return moved;
}

void reap(int pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

error_code create_process(const token* as_user, const std::string& application,
                          const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, const std::string& current_directory,
                          process_information& process) {
    process = process_information{};
    if (application.empty())
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> argument_strings;
    argument_strings.reserve(arguments.size() + 1);
    argument_strings.push_back(application);
    argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argv = pointer_vector(argument_strings);
    const std::vector<char*> envp = pointer_vector(environment);
    const bool switch_account = must_switch_account(as_user);
    const std::vector<gid_t> groups =
        as_user ? std::vector<gid_t>(as_user->groups.begin(), as_user->groups.end()) : std::vector<gid_t>();
    const long max_descriptors = ::sysconf(_SC_OPEN_MAX);

    const int null_descriptor = open_null_device();
    if (null_descriptor < 0)
        return error_from_errno(errno);
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(null_descriptor);
        return error_from_errno(error);
    }

    const int pid = ::fork();
    if (pid == 0)
        run_child(null_descriptor, error_pipe[1], max_descriptors, switch_account, as_user, groups,
                  application.c_str(), argv.data(), envp.data(),
                  current_directory.empty() ? nullptr : current_directory.c_str());
    const int fork_error = errno;
    ::close(error_pipe[1]);
    ::close(null_descriptor);
    if (pid < 0) {
        ::close(error_pipe[0]);
        return error_from_errno(fork_error);
    }
    const int child_error = read_child_error(error_pipe[0]);
    ::close(error_pipe[0]);
    if (child_error != 0) {
        reap(pid);
        return error_from_errno(child_error);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        reap(pid);
        return error_from_errno(error);
    }
    process.pid = pid;
    process.pidfd = pidfd;
    return ERROR_SUCCESS;
}

error_code wait_for_process(int pidfd, std::int32_t& exit_code) {
    ::siginfo_t info{};
    int result;
    while ((result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)) < 0 && errno == EINTR) {
    }
    if (result < 0) {
        exit_code = WAIT_FAILED_EXIT_CODE;
        return error_from_errno(errno);
    }
    switch (info.si_code) {
    case CLD_EXITED:
        exit_code = info.si_status;
        return ERROR_SUCCESS;
    case CLD_KILLED:
    case CLD_DUMPED:
        exit_code = SIGNAL_EXIT_CODE_BASE + info.si_status;
        return ERROR_SUCCESS;
    default:
        exit_code = WAIT_FAILED_EXIT_CODE;
        return ERROR_GEN_FAILURE;
    }
}

error_code terminate_process(int pidfd) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        return ERROR_SUCCESS;
    return errno == ESRCH ? ERROR_INVALID_PARAMETER : error_from_errno(errno);
}

void close_process_handle(process_information& process) {
    if (process.pidfd >= 0)
        ::close(process.pidfd);
    process.pidfd = -1;
}

} // namespace winapi
