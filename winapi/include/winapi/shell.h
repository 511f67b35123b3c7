// ShellExecute "open" over xdg-utils: a file goes to the program that xdg-mime names for its type, or
// to a named program, always as one argument of an argument vector; the program starts detached.
#pragma once

#include <string>

namespace winapi {

// Results of ShellExecute that callers tell apart; anything above 32 is success.
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_NOASSOC = 31;
constexpr int shell_execute_started = 42;

// ShellExecute(no window, "open", file, ...): the default program of the file's type.
int shell_open(const std::string& file);
// ShellExecute(no window, "open", program, file): the program with [program, file] as its arguments.
int shell_open_with(const std::string& program, const std::string& file);

} // namespace winapi
