// clone with CLONE_PIDFD under another account, exec failures carried back over a pipe, and the pidfd
// wait.
#include "winapi/process_create.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace winapi {

namespace {

// Pointers into strings that outlive the clone, ended by a null pointer as execve wants.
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

// The child of a raw clone holds a copy of the parent's C library state as it was at the clone, with the
// locks other threads held then, and glibc still counts those threads: it makes plain system calls only
// (glibc's setuid family would signal the parent's threads, and the sanitizers' wrappers take locks).
long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(number, a, b, c, d);
}

void close_descriptors_except(int kept, long max_descriptors) {
    if (call(SYS_close_range, 3, kept - 1, 0) == 0 && call(SYS_close_range, kept + 1, ~0u, 0) == 0)
        return;
    for (long descriptor = 3; descriptor < max_descriptors; ++descriptor) {
        if (descriptor != kept)
            call(SYS_close, descriptor);
    }
}

// 32-bit platforms keep the calls of 16-bit ids under the plain names.
#ifdef SYS_setresuid32
constexpr long set_groups_call = SYS_setgroups32, set_gid_call = SYS_setresgid32,
               set_uid_call = SYS_setresuid32;
#else
constexpr long set_groups_call = SYS_setgroups, set_gid_call = SYS_setresgid, set_uid_call = SYS_setresuid;
#endif

// The child between clone and exec, on everything prepared beforehand. It starts with every signal
// blocked, so no handler of the parent's runs in it.
[[noreturn]] void run_child(int null_descriptor, int error_pipe, long max_descriptors, bool switch_account,
                            const token* as_user, const std::vector<gid_t>& groups, const char* application,
                            char* const* argv, char* const* envp, const char* current_directory) {
    // What the system takes for a struct sigaction of SIG_DFL: all zero, whatever its layout.
    const unsigned long default_action[4] = {};
    for (long signal = 1; signal <= 64; ++signal)
        call(SYS_rt_sigaction, signal, reinterpret_cast<long>(default_action), 0, 8);
    const unsigned long no_signals = 0;
    call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0, 8);
    call(SYS_setsid);

    long error = 0;
    for (int standard = 0; standard < 3 && error == 0; ++standard) {
        if (call(SYS_dup3, null_descriptor, standard, 0) < 0)
            error = errno;
    }
    close_descriptors_except(error_pipe, max_descriptors);
    if (error == 0 && switch_account) {
        if (call(set_groups_call, static_cast<long>(groups.size()), reinterpret_cast<long>(groups.data())) !=
                0 ||
            call(set_gid_call, as_user->gid, as_user->gid, as_user->gid) != 0 ||
            call(set_uid_call, as_user->uid, as_user->uid, as_user->uid) != 0)
            error = errno;
    }
    if (error == 0 && current_directory != nullptr &&
        call(SYS_chdir, reinterpret_cast<long>(current_directory)) != 0)
        error = errno;
    if (error == 0) {
        call(SYS_execve, reinterpret_cast<long>(application), reinterpret_cast<long>(argv),
             reinterpret_cast<long>(envp));
        error = errno;
    }
    const int reported = static_cast<int>(error);
    while (call(SYS_write, error_pipe, reinterpret_cast<long>(&reported), sizeof reported) < 0 &&
           errno == EINTR) {
    }
    for (;;)
        call(SYS_exit_group, 127);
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

// Waits for a child that failed before its program ran, through its pidfd: its pid may have been
// reaped by the system already (SIGCHLD ignored) and taken by another process.
void reap(int pidfd) {
    ::siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
}

// A fork that hands back the child's pidfd with it: the child cannot be reaped (SIGCHLD ignored) and its
// pid taken by another process before the pidfd is there. The child returns 0, the parent the child's
// pid; -1 with errno on failure. The arguments after the flags are the same on the usual platforms: no
// stack (the child runs on a copy of this one) and where the pidfd goes.
int clone_with_pidfd(int& pidfd) {
    return static_cast<int>(::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, nullptr));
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

    // Signals wait until the child has put the parent's handlers away.
    ::sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int pidfd = -1;
    const int pid = clone_with_pidfd(pidfd);
    if (pid == 0)
        run_child(null_descriptor, error_pipe[1], max_descriptors, switch_account, as_user, groups,
                  application.c_str(), argv.data(), envp.data(),
                  current_directory.empty() ? nullptr : current_directory.c_str());
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(error_pipe[1]);
    ::close(null_descriptor);
    if (pid < 0) {
        ::close(error_pipe[0]);
        return error_from_errno(clone_error);
    }
    const int child_error = read_child_error(error_pipe[0]);
    ::close(error_pipe[0]);
    if (child_error != 0) {
        reap(pidfd);
        return error_from_errno(child_error);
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
