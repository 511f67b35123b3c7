// Opening files the way the desktop does: xdg-mime gives the file's type and the desktop entry of its
// default program, whose Exec line becomes an argument vector with the file in place of its field
// code; programs start in a new session, detached, and an exec failure is reported back.
#include "winapi/shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace winapi {

namespace {

// The first line a command writes, without its line feed; empty when it fails.
std::string first_line_of(const std::vector<std::string>& arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        const int null_device = ::open("/dev/null", O_WRONLY);
        if (null_device >= 0)
            ::dup2(null_device, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    std::string output;
    char buffer[512];
    ssize_t count;
    while (child > 0 && (count = ::read(ends[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(count));
    ::close(ends[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string();
    return output.substr(0, output.find('\n'));
}

// The folders desktop entries live in, most personal first.
std::vector<std::string> application_folders() {
    std::vector<std::string> folders;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home != nullptr && *data_home != '\0')
        folders.push_back(std::string(data_home) + "/applications");
    else if (home != nullptr)
        folders.push_back(std::string(home) + "/.local/share/applications");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = data_dirs != nullptr && *data_dirs != '\0' ? data_dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = list.find(':', start);
        const std::string folder =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty())
            folders.push_back(folder + "/applications");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return folders;
}

// The Exec line of the desktop entry's main group.
std::string exec_line(const std::string& entry_id) {
    if (entry_id.find('/') != std::string::npos)
        return std::string();
    for (const std::string& folder : application_folders()) {
        std::ifstream entry(folder + "/" + entry_id);
        if (!entry)
            continue;
        std::string line;
        bool in_main_group = false;
        while (std::getline(entry, line)) {
            if (!line.empty() && line[0] == '[')
                in_main_group = line == "[Desktop Entry]";
            else if (in_main_group && line.rfind("Exec=", 0) == 0)
                return line.substr(5);
        }
    }
    return std::string();
}

// The Exec line's words (quoted words may hold blanks), with the file as one argument in place of
// %f, %F, %u or %U (appended when none is there) and the other field codes dropped.
std::vector<std::string> exec_arguments(const std::string& exec, const std::string& file) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, started = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted && c == '\\' && i + 1 < exec.size()) {
            word += exec[++i];
        } else if (c == '"') {
            quoted = !quoted;
            started = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (started)
                words.push_back(word);
            word.clear();
            started = false;
        } else {
            word += c;
            started = true;
        }
    }
    if (started)
        words.push_back(word);
    std::vector<std::string> arguments;
    bool placed = false;
    for (const std::string& each : words) {
        if (each == "%f" || each == "%F" || each == "%u" || each == "%U") {
            if (!placed)
                arguments.push_back(file);
            placed = true;
        } else if (each.size() == 2 && each[0] == '%') {
            continue;
        } else {
            arguments.push_back(each);
        }
    }
    if (!placed && !arguments.empty())
        arguments.push_back(file);
    return arguments;
}

// Starts the program in a session of its own and does not wait for it; the errno of a failed exec.
int start_detached(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return ENOENT;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return errno;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return errno;
    }
    if (middle == 0) {
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        const int null_device = ::open("/dev/null", O_RDWR);
        if (null_device >= 0)
            for (int standard = 0; standard < 3; ++standard)
                ::dup2(null_device, standard);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        const int error = errno;
        while (::write(ends[1], &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    ::close(ends[1]);
    ::waitpid(middle, nullptr, 0);
    int error = 0;
    ssize_t count;
    while ((count = ::read(ends[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
    return count == static_cast<ssize_t>(sizeof error) ? error : 0;
}

} // namespace

int shell_open(const std::string& file) {
    if (::access(file.c_str(), F_OK) != 0)
        return SE_ERR_FNF;
    const std::string type = first_line_of({"xdg-mime", "query", "filetype", file});
    if (type.empty())
        return SE_ERR_NOASSOC;
    const std::string entry = first_line_of({"xdg-mime", "query", "default", type});
    const std::string exec = entry.empty() ? std::string() : exec_line(entry);
    const std::vector<std::string> arguments = exec_arguments(exec, file);
    if (arguments.empty())
        return SE_ERR_NOASSOC;
    return start_detached(arguments) == 0 ? shell_execute_started : SE_ERR_FNF;
}

int shell_open_with(const std::string& program, const std::string& file) {
    return start_detached({program, file}) == 0 ? shell_execute_started : SE_ERR_FNF;
}

} // namespace winapi
