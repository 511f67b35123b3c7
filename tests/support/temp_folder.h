// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrel_test {

class temp_folder {
public:
    temp_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
    }
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points ProgramData at a folder for as long as it lives.
class program_data_scope {
public:
    explicit program_data_scope(const std::string& folder) {
        if (const char* old = std::getenv("ProgramData"))
            previous_ = old, had_previous_ = true;
        ::setenv("ProgramData", folder.c_str(), 1);
    }
    ~program_data_scope() {
        if (had_previous_)
            ::setenv("ProgramData", previous_.c_str(), 1);
        else
            ::unsetenv("ProgramData");
    }

private:
    std::string previous_;
    bool had_previous_ = false;
};

} // namespace tavrel_test
