// The update check: the appcast feed's address from the settings, the feed read over verified HTTPS
// and parsed with Expat, its newest version compared with the running one, and the page of a newer
// version opened in the user's browser. Nothing is downloaded or installed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavrel::ui {

// The version of this program, compared with the feed's.
constexpr const char* current_version = "1.5.482";
// Where the feed's address is kept, and the address used when none is set.
constexpr const char* appcast_key = "SOFTWARE\\Marnwick\\Tavrel";
constexpr const char* appcast_value = "AppcastURL";
constexpr const char* default_appcast_address = "https://updates.marnwick.com/tavrel/appcast.xml";
// A feed larger than this is refused.
constexpr std::size_t max_appcast_size = 1024 * 1024;
// A feed nested deeper than this is refused.
constexpr int max_appcast_depth = 32;

struct update_result {
    enum kind { up_to_date, available, failed };
    kind outcome = failed;
    // The newest version of the feed, and the https address of its page when it is newer.
    std::string version;
    std::string link;
    // Why the check failed.
    std::string error;
};

// The feed's address: the setting, or the default when it is missing or empty.
std::string appcast_address();

// Reads the feed at address and calls done once, on the run-loop thread, with the outcome. Only an
// https address is read; the peer's certificate and name are verified.
void check_for_update(const std::string& address, std::function<void(const update_result&)> done);

// The outcome of a feed's text compared with current.
update_result evaluate_appcast(std::string_view xml, std::string_view current = current_version);

// Compares dotted version numbers part by part as numbers: negative, 0 or positive.
int compare_versions(std::string_view left, std::string_view right);

// The sentence the about page shows for an outcome.
std::string update_message(const update_result& result);

// Opens an https address with xdg-open, the address as its one argument; false (and nothing started)
// for any other scheme or when the program cannot start.
bool open_link(const std::string& link);

} // namespace tavrel::ui
