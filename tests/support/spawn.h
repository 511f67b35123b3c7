// Starting a program for a test: its argument vector, this process's environment with some variables
// replaced or left out, and where its standard streams go.
#pragma once

#include "support/child_wait.h"

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrel_test {

struct spawn_setup {
    // "NAME=value" entries, each replacing the variable of its name.
    std::vector<std::string> settings;
    // Names of variables the program does not inherit.
    std::vector<std::string> dropped;
    // The file standard input reads; empty for this process's.
    std::string input = "/dev/null";
    // A descriptor for standard output, and for standard error too unless errors_too is false.
    int output = -1;
    bool errors_too = true;
    // Or a file for both (appended to, or truncated first).
    std::string output_file;
    bool append = true;
    // The program's working folder, when not this process's.
    std::string directory;
    // The program is killed when the thread that started it ends, however it ends (a sanitizer's
    // halt, a crash, the test driver's timeout): nothing a test starts outlives it.
    bool ends_with_caller = false;
};

// This process's environment with the setup's variables replaced and left out.
inline std::vector<std::string> environment_for(const spawn_setup& setup) {
    const auto named = [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
               entry[name.size()] == '=';
    };
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool kept = true;
        for (const std::string& setting : setup.settings)
            kept = kept && !named(text, setting.substr(0, setting.find('=')));
        for (const std::string& name : setup.dropped)
            kept = kept && !named(text, name);
        if (kept)
            variables.push_back(text);
    }
    variables.insert(variables.end(), setup.settings.begin(), setup.settings.end());
    return variables;
}

// The words that run words as a program the system kills when the thread that started it ends,
// however it ends: setpriv sets the parent's death signal and execs the program in its place.
inline std::vector<std::string> ending_with_caller(std::vector<std::string> words) {
    words.insert(words.begin(), {"setpriv", "--pdeathsig", "KILL"});
    return words;
}

// Starts words[0] (looked up on PATH when it holds no slash) with the rest as its arguments; the
// child's id, or -1 when it could not be started.
inline pid_t spawn_program(std::vector<std::string> words, const spawn_setup& setup = {}) {
    if (words.empty())
        return -1;
    if (setup.ends_with_caller)
        words = ending_with_caller(std::move(words));
    std::vector<std::string> variables = environment_for(setup);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!setup.input.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, setup.input.c_str(), O_RDONLY, 0);
    if (!setup.output_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.output_file.c_str(),
                                         O_WRONLY | O_CREAT | (setup.append ? O_APPEND : O_TRUNC), 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (setup.output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, setup.output, STDOUT_FILENO);
        if (setup.errors_too)
            posix_spawn_file_actions_adddup2(&actions, setup.output, STDERR_FILENO);
    }
    if (!setup.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, setup.directory.c_str());
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end with its output dropped; its exit code, or -1 (it could not start, or did
// not end within a generous bound and was killed).
inline int run_program(std::vector<std::string> words) {
    spawn_setup setup;
    setup.output_file = "/dev/null";
    const std::string name = words.empty() ? "" : words.front();
    const pid_t pid = spawn_program(std::move(words), setup);
    if (pid <= 0)
        return -1;
    return wait_child(pid, 120000, name).code();
}

} // namespace tavrel_test
