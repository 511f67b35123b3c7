// Text and command helpers that many tests share.
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <utility>

namespace tavrel_test {

// A file's bytes; empty when it cannot be read. A read that fails midway (a /proc file of a process that
// ended after the open fails with ESRCH) throws out of the stream buffer, so it is caught here.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Lower-case hexadecimal of bytes.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes)
        out += {digits[c >> 4], digits[c & 0xF]};
    return out;
}

// How often piece occurs in text, counting occurrences that do not overlap.
inline std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// The exit code (-1 when it did not exit) and the output, error output included, of a shell command.
inline std::pair<int, std::string> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {-1, output};
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The last value ipptool -t shows for an attribute ("name (type) = value", from DISPLAY or -v), or "".
inline std::string ipptool_value(const std::string& output, const std::string& name) {
    const std::size_t at = output.rfind(name + " (");
    if (at == std::string::npos)
        return {};
    const std::size_t equals = output.find("= ", at);
    const std::size_t end = output.find('\n', equals);
    return equals == std::string::npos ? std::string() : output.substr(equals + 2, end - equals - 2);
}

} // namespace tavrel_test
