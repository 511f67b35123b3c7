// Plays the desktop application's task process in tests: reports who it runs as and what it was
// given, then ends the way it is told to.
//   --report <file>  write pid, uid, gid, groups, open descriptors, arguments and environment to <file>
//   --exit <code>    end with that exit code (default 0)
//   --signal <n>     end by raising signal n
//   --pause          wait until a signal ends it (after the report)
// Other arguments are only recorded, so the task options of the real application can be passed.
// A task started by the daemon, whose arguments the test does not choose, is steered by variables:
//   TAVREL_STANDIN_REPORT=<file>  as --report
//   TAVREL_STANDIN_LOG=<file>     append the arguments, blank-separated, as one line
//   TAVREL_STANDIN_EXIT=<code>    as --exit
//   TAVREL_STANDIN_PAUSE=1        as --pause
// With --print-file, a --filename that cannot be read ends the task with 66.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::vector<int> open_descriptors() {
    std::vector<int> descriptors;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return descriptors;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor != own)
            descriptors.push_back(descriptor);
    }
    ::closedir(folder);
    return descriptors;
}

bool write_report(const char* path, int argc, char** argv) {
    const std::vector<int> descriptors = open_descriptors();
    // Written aside and renamed, so a test that waits for the file reads it whole.
    const std::string partial = std::string(path) + ".part";
    std::FILE* report = std::fopen(partial.c_str(), "w");
    if (report == nullptr)
        return false;
    std::fprintf(report, "pid=%d\nuid=%u\ngid=%u\n", static_cast<int>(::getpid()), ::getuid(), ::getgid());
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    std::fprintf(report, "groups=");
    for (int i = 0; i < count; ++i)
        std::fprintf(report, "%s%u", i ? "," : "", groups[i]);
    std::fprintf(report, "\nfds=");
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        std::fprintf(report, "%s%d", i ? "," : "", descriptors[i]);
    std::fprintf(report, "\n");
    for (int i = 0; i < argc; ++i)
        std::fprintf(report, "arg=%s\n", argv[i]);
    for (char** entry = environ; *entry; ++entry)
        std::fprintf(report, "env=%s\n", *entry);
    return std::fclose(report) == 0 && std::rename(partial.c_str(), path) == 0;
}

bool append_arguments(const char* path, int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    const bool written = ::write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(file) == 0 && written;
}

bool job_file_readable(int argc, char** argv) {
    bool printing = false;
    const char* job_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        printing = printing || std::strcmp(argv[i], "--print-file") == 0;
        if (std::strcmp(argv[i], "--filename") == 0 && i + 1 < argc)
            job_file = argv[i + 1];
    }
    if (!printing || job_file == nullptr)
        return true;
    const int file = ::open(job_file, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    ::close(file);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    if (const char* log = std::getenv("TAVREL_STANDIN_LOG"); log && !append_arguments(log, argc, argv))
        return 71;
    if (const char* report = std::getenv("TAVREL_STANDIN_REPORT");
        report && !write_report(report, argc, argv))
        return 70;
    if (const char* code = std::getenv("TAVREL_STANDIN_EXIT"))
        exit_code = std::atoi(code);
    bool pause = std::getenv("TAVREL_STANDIN_PAUSE") != nullptr;
    if (!job_file_readable(argc, argv))
        return 66;
    int signal = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pause") == 0)
            pause = true;
        if (i + 1 >= argc)
            continue;
        if (std::strcmp(argv[i], "--report") == 0 && !write_report(argv[i + 1], argc, argv))
            return 70;
        if (std::strcmp(argv[i], "--exit") == 0)
            exit_code = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--signal") == 0)
            signal = std::atoi(argv[i + 1]);
    }
    while (pause)
        ::pause();
    if (signal != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return exit_code;
}
