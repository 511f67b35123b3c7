// The update check: feed address from the registry, one verified HTTPS GET through the project's
// HTTP client, the Sparkle-style feed read with Expat, and xdg-open for the page of a newer version.
#include "ui/update_check.h"

#include "Rivlet/RVHTTPClient.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVURI.h"

#include "winapi/process_create.h"
#include "winapi/registry.h"

#include <expat.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// Declared here so open_link can copy the process environment, one string per entry, for the
// opener it starts.
extern char** environ;

namespace tavrel::ui {

namespace {

bool is_https(const std::string& address) {
    const rivlet::uri parsed(address);
    return parsed.scheme == "https" && address.size() > 8;
}

// The newest item of a feed: each item's version comes from its sparkle:version (an element or an
// attribute of its enclosure), its page from its link (or the enclosure's url when it has none).
struct feed_reader {
    XML_Parser parser = nullptr;
    int depth = 0;
    bool too_deep = false;
    bool in_item = false;
    // Points at item_version or item_link from the start tag of sparkle:version or link; the next
    // end tag of any element writes the gathered text into it, trimmed, and clears it.
    std::string* text_target = nullptr;
    std::string text;
    std::string item_version;
    std::string item_link;
    std::string item_enclosure;
    // The highest version seen so far and the page of its item.
    std::string best_version;
    std::string best_link;

    // An item with no version is passed over; only a strictly greater version replaces the best,
    // so for items 1.4, 1.5 and 1.5 the first 1.5 and its link are kept.
    void end_item() {
        const std::string link = item_link.empty() ? item_enclosure : item_link;
        if (!item_version.empty() &&
            (best_version.empty() || compare_versions(item_version, best_version) > 0)) {
            best_version = item_version;
            best_link = link;
        }
        item_version.clear();
        item_link.clear();
        item_enclosure.clear();
    }

    // Text that is all whitespace becomes empty.
    static void trim(std::string& value) {
        const auto first = value.find_first_not_of(" \t\r\n");
        const auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }

    static void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<feed_reader*>(user);
        // Depth counts open elements, so the 33rd nested start tag stops the parser for good and
        // marks the feed as too deep.
        if (++self->depth > max_appcast_depth) {
            self->too_deep = true;
            XML_StopParser(self->parser, XML_FALSE);
            return;
        }
        const std::string element = name;
        if (element == "item") {
            self->in_item = true;
            return;
        }
        if (!self->in_item)
            return;
        // Text is restarted at every start tag inside an item, so only the characters of the
        // innermost element reach the target.
        self->text.clear();
        if (element == "sparkle:version")
            self->text_target = &self->item_version;
        else if (element == "link")
            self->text_target = &self->item_link;
        if (element != "enclosure")
            return;
        // Attributes come as name and value pairs ending in a null name. The attribute version is
        // taken only while none is set, and a sparkle:version element still overwrites it when it
        // ends, so the element wins in either order.
        for (int i = 0; attributes[i] != nullptr; i += 2) {
            const std::string attribute = attributes[i];
            if (attribute == "sparkle:version" && self->item_version.empty())
                self->item_version = attributes[i + 1];
            else if (attribute == "url")
                self->item_enclosure = attributes[i + 1];
        }
    }

    static void XMLCALL on_end(void* user, const XML_Char* name) {
        auto* self = static_cast<feed_reader*>(user);
        --self->depth;
        if (self->text_target != nullptr) {
            *self->text_target = self->text;
            trim(*self->text_target);
            self->text_target = nullptr;
        }
        // Only an item that was opened is closed, so a stray end tag leaves the best version
        // untouched.
        if (std::strcmp(name, "item") == 0 && self->in_item) {
            self->in_item = false;
            self->end_item();
        }
    }

    static void XMLCALL on_text(void* user, const XML_Char* bytes, int length) {
        auto* self = static_cast<feed_reader*>(user);
        // The cap is checked before each append, so the text may pass the bound by one chunk, then
        // stops growing.
        if (self->text_target != nullptr && self->text.size() < max_appcast_size)
            self->text.append(bytes, static_cast<std::size_t>(length));
    }

    // A feed has no business declaring entities: refusing any document type keeps entity expansion
    // out entirely.
    static void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        // Stopping with XML_FALSE cannot be resumed and makes XML_Parse fail with
        // XML_ERROR_ABORTED, which evaluate_appcast reports as a declared document type.
        auto* self = static_cast<feed_reader*>(user);
        XML_StopParser(self->parser, XML_FALSE);
    }
};

update_result failure(std::string why) {
    update_result result;
    result.outcome = update_result::failed;
    result.error = std::move(why);
    return result;
}

// Walks PATH split on colons and returns the first executable candidate, or empty when none is
// found. With "/a::/b" it tries "/a", skips the empty entry, then tries "/b"; when the last find
// gives npos, start becomes size + 1 and the loop ends.
std::string program_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty())
            continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace

// Any failure to open the key or read the value, or an empty value, gives the default address.
std::string appcast_address() {
    winapi::registry_key key;
    std::string address;
    if (winapi::reg_open_key(winapi::registry_root::local_machine, appcast_key, key) !=
            winapi::ERROR_SUCCESS ||
        winapi::reg_query_string(key, appcast_value, address) != winapi::ERROR_SUCCESS || address.empty())
        return default_appcast_address;
    return address;
}

// Each dotted part is read as a number: non-digits are skipped, and growth stops once the value
// reaches 1000000000, so it cannot overflow. A side that runs out reads as 0, so "1.5" equals
// "1.5.0", "1.10" is above "1.9", and "1.5.482" against "1.6" gives -1 at the second part.
int compare_versions(std::string_view left, std::string_view right) {
    while (!left.empty() || !right.empty()) {
        auto next_part = [](std::string_view& text) {
            unsigned long long value = 0;
            std::size_t i = 0;
            for (; i < text.size() && text[i] != '.'; ++i)
                if (text[i] >= '0' && text[i] <= '9' && value < 1000000000ULL)
                    value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // The dot after a part is consumed as well.
            text.remove_prefix(i < text.size() ? i + 1 : i);
            return value;
        };
        const unsigned long long a = next_part(left);
        const unsigned long long b = next_part(right);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

// The whole feed is parsed in one final XML_Parse call; the size check first also keeps the length
// cast to int in range.
update_result evaluate_appcast(std::string_view xml, std::string_view current) {
    if (xml.size() > max_appcast_size)
        return failure("the update feed is too large");
    feed_reader reader;
    reader.parser = XML_ParserCreate(nullptr);
    if (reader.parser == nullptr)
        return failure("out of memory");
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(reader.parser, &feed_reader::on_start, &feed_reader::on_end);
    XML_SetCharacterDataHandler(reader.parser, &feed_reader::on_text);
    XML_SetStartDoctypeDeclHandler(reader.parser, &feed_reader::on_doctype);
    const XML_Status status = XML_Parse(reader.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // The error code is read before XML_ParserFree, after which the parser may no longer be used.
    const XML_Error error = XML_GetErrorCode(reader.parser);
    XML_ParserFree(reader.parser);
    // Too deep is checked before the status because that stop also ends as XML_ERROR_ABORTED.
    if (reader.too_deep)
        return failure("the update feed is nested too deeply");
    if (status != XML_STATUS_OK)
        return failure(error == XML_ERROR_ABORTED
                           ? "the update feed declares a document type"
                           : std::string("the update feed is not readable: ") + XML_ErrorString(error));
    if (reader.best_version.empty())
        return failure("the update feed names no version");
    update_result result;
    result.version = reader.best_version;
    // An equal or older feed version is reported as up to date with its version; the link is
    // filled only when a newer version is available.
    if (compare_versions(reader.best_version, current) <= 0) {
        result.outcome = update_result::up_to_date;
        return result;
    }
    result.outcome = update_result::available;
    result.link = reader.best_link;
    return result;
}

std::string update_message(const update_result& result) {
    switch (result.outcome) {
    case update_result::up_to_date:
        return std::string("Tavrel is up to date: ") + current_version + " is the newest version.";
    case update_result::available:
        return "Tavrel version " + result.version + " is available. Open its page now?";
    case update_result::failed:
        break;
    }
    return "The update check failed: " + result.error + ".";
}

void check_for_update(const std::string& address, std::function<void(const update_result&)> done) {
    // The callback is shared so the dispatched failure and the response handler hold the same
    // function.
    auto callback = std::make_shared<std::function<void(const update_result&)>>(std::move(done));
    auto loop = rivlet::runloop::instance();
    if (!is_https(address)) {
        // Still later, on the loop, like every other outcome.
        loop->dispatch(
            [callback] { (*callback)(failure("the update feed's address is not an https address")); });
        return;
    }
    // A GET request, HTTP version 1.1.
    auto request = rivlet::make_ref<rivlet::http::request>(
        static_cast<std::int32_t>(rivlet::http::method::get), 1, 1, rivlet::make_ref<rivlet::uri>(address));
    // The body is kept here, up to the bound; a larger feed is refused once it has ended.
    struct feed_body {
        std::string text;
        bool too_large = false;
    };
    auto body = std::make_shared<feed_body>();
    request->set_body_data_handler([body](const rivlet::smart_ref<rivlet::http::response>&,
                                          const unsigned char* bytes, std::size_t length) {
        // Once a chunk would pass the bound, this and all later chunks are dropped; the refusal is
        // reported only when the response handler runs.
        if (body->too_large || body->text.size() + length > max_appcast_size) {
            body->too_large = true;
            return;
        }
        body->text.append(reinterpret_cast<const char*>(bytes), length);
    });
    request->set_response_handler([callback, body](const rivlet::smart_ref<rivlet::http::response>& answer) {
        if (!answer) {
            (*callback)(failure("the update feed could not be read"));
            return;
        }
        if (answer->status != 200) {
            (*callback)(failure("the update feed answered " + std::to_string(answer->status)));
            return;
        }
        if (body->too_large) {
            (*callback)(failure("the update feed is too large"));
            return;
        }
        (*callback)(evaluate_appcast(body->text.empty() ? answer->body : body->text));
    });
    rivlet::http::client::really_send(request);
}

bool open_link(const std::string& link) {
    if (!is_https(link))
        return false;
    // Without xdg-open found in PATH, nothing is started and false is returned.
    const std::string program = program_in_path("xdg-open");
    if (program.empty())
        return false;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    winapi::process_information process;
    // The link is the one argument, and the opener gets a copy of this process's environment.
    if (winapi::create_process(nullptr, program, {link}, environment, {}, process) != winapi::ERROR_SUCCESS)
        return false;
    // The run loop reaps the opener when it ends; the browser it started lives on by itself.
    auto loop = rivlet::runloop::instance();
    // When no run-loop event can be made for the opener's pidfd, the handle is closed and true is
    // still returned, since the opener was started.
    void* ended = loop->create_event(process.pidfd);
    if (ended == nullptr) {
        close_process_handle(process);
        return true;
    }
    const int pidfd = process.pidfd;
    // Waiting on the pidfd reaps the ended opener; its exit code is not used, and the event is
    // cancelled so the handler runs once.
    loop->schedule(ended, [loop, pidfd](void* event) {
        std::int32_t exit_code = 0;
        winapi::wait_for_process(pidfd, exit_code);
        loop->cancel(event);
    });
    return true;
}

} // namespace tavrel::ui
