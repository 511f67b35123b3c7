// Intake of IPP requests: the IPP part of the body is buffered and parsed by libcups, the document
// behind it is streamed into a spool file (a secure printer's only once its logon passed); and the
// answers, serialised when they are made.
#include "request.h"

#include "airprint.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVRunLoop.h"

#include <cups/cups.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace airprint {

// What libcups made of an attribute section: the message (null when none could be made), whether
// it read the section whole and where that ended; else whether the bytes ran out first, and
// libcups's reason.
struct section_read {
    ipp_t* message = nullptr;
    bool whole = false;
    std::size_t end = 0;
    bool starved = false;
    std::string failure;
};

namespace {

// The longest status-message, in bytes.
constexpr std::size_t status_message_size = 1024;

// An ordinary request's different texts: a phone's Get-Printer-Attributes or Print-Job carries a few
// dozen. A peer holding no more than this in all is served while the pool has room at all: larger
// holdings leave the kept part free for such peers, however many peers hold them.
constexpr std::size_t ordinary_texts = 128;
constexpr std::size_t texts_kept_for_ordinary_asks = request::max_pooled_texts_in_all / 8;

// The different texts that the parsed messages of all live requests hold, by peer. Lives until the
// process ends: requests held by other statics may outlive any static here.
rivlet::peers::holdings& text_pool() {
    static auto* pool = [] {
        auto* made = new rivlet::peers::holdings(request::max_pooled_texts_in_all);
        made->keep_for_ordinary_asks(ordinary_texts, texts_kept_for_ordinary_asks);
        return made;
    }();
    return *pool;
}

// Whether the file system that holds file has no block or no file left for this process: a spool file
// that could not be written then failed for want of room, which the client may wait out. Looked at while
// the failed spool file still holds what it took.
bool disk_full_at(const std::string& file) {
    if (file.empty())
        return false;
    struct statvfs room {};
    if (::statvfs(std::filesystem::path(file).parent_path().c_str(), &room) != 0)
        return false;
    // The blocks and files kept for the administrator are this process's too when it runs as one.
    const bool administrator = ::geteuid() == 0;
    const fsblkcnt_t blocks = administrator ? room.f_bfree : room.f_bavail;
    const fsfilcnt_t files = administrator ? room.f_ffree : room.f_favail;
    return blocks == 0 || (room.f_files != 0 && files == 0);
}

// A spool file that failed at step: said here unless its disk is full, which the request's answer tells
// in a line of its own, as a flood of jobs would otherwise write one each.
void tell_spool_failure(const char* step, const std::string& file) {
    if (!disk_full_at(file))
        RV_LOG(rivlet::log::error, "unable to %s the spool file %s", step, file.c_str());
}

// A section of at least this many different texts is read off the run loop.
constexpr std::size_t least_texts_apart = 512;

// The thread that reads large sections for the run loop: libcups takes milliseconds for the most
// texts a client may send (it looks each one up in its one process-wide pool), which another client's
// request would otherwise wait behind. One thread, as reads beside each other would contend for that
// pool; messages are deleted on the run loop (a large one at its peer's turn), since a delete here
// beside the run loop's own parsing cost both more than it saved. Never destroyed: work still queued
// when the program ends goes with it.
class libcups_worker {
public:
    static libcups_worker& shared() {
        static auto* made = new libcups_worker;
        return *made;
    }

    // False when no thread could be made: the caller then does the work itself.
    bool post(std::function<void()> work) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error& failure) {
                RV_LOG(rivlet::log::error, "CreateThread() failed: %s", failure.what());
                return false;
            }
            started_ = true;
        }
        waiting_.push_back(std::move(work));
        wake_.notify_one();
        return true;
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return !waiting_.empty(); });
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            next();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> waiting_;
    bool started_ = false;
};

// The length of the longest prefix of text, at most limit bytes, that does not end inside a UTF-8
// sequence; text holds at least limit + 1 bytes when it is longer than limit.
std::size_t utf8_cut(const char* text, std::size_t length, std::size_t limit) {
    if (length <= limit)
        return length;
    std::size_t end = limit;
    // Step back over continuation bytes to the lead byte of the sequence that the cut splits.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

ssize_t append_to_string(void* context, ipp_uchar_t* data, size_t length) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
}

// Appends message, written whole from its start, to out; false when libcups could not write it.
bool write_message(ipp_t* message, std::string& out) {
    ippSetState(message, IPP_STATE_IDLE);
    ipp_state_t state;
    do {
        state = ippWriteIO(&out, append_to_string, 1, nullptr, message);
    } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
    return state == IPP_STATE_DATA;
}

// What libcups reads from: the buffered IPP bytes of one request.
struct buffered_reader {
    const std::string& bytes;
    std::size_t end; // libcups reads no further
    std::size_t& position;
    bool& starved;
};

ssize_t read_buffered(void* context, ipp_uchar_t* data, size_t wanted) {
    auto* reader = static_cast<buffered_reader*>(context);
    const std::size_t left = reader->end - reader->position;
    // libcups treats every short read as the end of the message: remember that more bytes could
    // still come, so that the caller waits for them instead of refusing the request.
    if (wanted > left)
        reader->starved = true;
    const std::size_t count = std::min(wanted, left);
    std::copy_n(reader->bytes.data() + reader->position, count, data);
    reader->position += count;
    return static_cast<ssize_t>(count);
}

// The message in bytes, read whole; null when it cannot be.
ipp_t* read_message(const std::string& bytes) {
    std::size_t position = 0;
    bool starved = false;
    buffered_reader reader{bytes, bytes.size(), position, starved};
    ipp_t* message = ippNew();
    if (message == nullptr)
        return nullptr;
    ipp_state_t state;
    do {
        state = ippReadIO(&reader, read_buffered, 1, nullptr, message);
    } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
    if (state == IPP_STATE_DATA)
        return message;
    ippDelete(message);
    return nullptr;
}

// The 16-bit length, in network order, at bytes[at].
std::size_t length_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) << 8 |
           static_cast<unsigned char>(bytes[at + 1]);
}

// What a scan of the attribute section found before libcups reads it.
enum class nesting { within_bound, too_deep, extension_tag, too_many_texts };

// What else the scan found: how many different texts, where the section ends (behind its
// end-of-attributes tag; 0 when that has not come) and the first printer-uri and job-uri outside
// collections, which name the request's target.
struct section_scan {
    std::size_t distinct = 0;
    std::size_t end = 0;
    std::string_view printer_uri;
    std::string_view job_uri;
};

// Whether libcups keeps a value of tag in its string pool.
bool is_pooled(unsigned tag) {
    return tag == IPP_TAG_TEXTLANG || tag == IPP_TAG_NAMELANG ||
           (tag >= IPP_TAG_TEXT && tag <= IPP_TAG_MEMBERNAME);
}

// The different texts of a section, up to a count fixed when made: a table that no add grows, so a
// scan of the most texts a section may hold allocates once. A text that finds neither itself nor a
// free slot within max_probes counts as new: texts crafted so that their hashes collide cost a bounded
// walk each, and can only make the count larger, which refuses them sooner.
class distinct_texts {
public:
    static constexpr std::size_t max_probes = 64;

    explicit distinct_texts(std::size_t most) {
        std::size_t slots = 16;
        while (slots < 2 * most)
            slots *= 2;
        slots_.resize(slots);
    }
    // Adds text (never empty); past the count given, adds nothing more.
    void add(std::string_view text) {
        if (count_ * 2 >= slots_.size())
            return;
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = std::hash<std::string_view>()(text) & mask;
        for (std::size_t probes = 0; probes < max_probes; ++probes, at = (at + 1) & mask) {
            if (slots_[at].data() == nullptr) {
                slots_[at] = text;
                ++count_;
                return;
            }
            if (slots_[at] == text)
                return;
        }
        ++count_;
    }
    std::size_t size() const { return count_; }

private:
    std::vector<std::string_view> slots_;
    std::size_t count_ = 0;
};

// Scans bytes as ippReadIO frames them and tells whether its collections nest past limit, or its
// names and string values hold more than distinct_limit different texts; distinct is how many they
// hold (with the rest of what found tells). libcups keeps every name and string in one pool, a sorted array
// that moves what follows each text it adds or drops: a section of many different texts costs the square of
// their count, the same text repeated only a count. Nothing can hide a level from the scan that libcups would
// then descend into: an end-of-attributes tag inside a collection ends only that collection, and an
// endCollection outside any ends the message; an endCollection's name length is read but not a name; every
// other value tag is followed by its name and its value. The extension tag (0x7F) is refused: libcups
// versions frame what follows it differently, and no client of a printer sends one. Where libcups would
// refuse the bytes the scan goes on, which can only refuse sooner.
nesting scan_nesting(const std::string& bytes, int limit, std::size_t distinct_limit, section_scan& found) {
    constexpr std::size_t header_size = 8;
    constexpr unsigned extension_tag = 0x7F;
    const std::size_t size = bytes.size();
    std::size_t at = header_size;
    int depth = 0;
    // Each text takes its 2-byte length and a byte at least: a short section needs a small table.
    distinct_texts texts(std::min(distinct_limit + 1, size / 3 + 1));
    found = section_scan();
    std::size_t& distinct = found.distinct;
    const auto take = [&bytes, &texts](std::size_t from, std::size_t length) {
        if (length > 0 && from + length <= bytes.size())
            texts.add(std::string_view(bytes.data() + from, length));
    };
    while (at < size) {
        const unsigned tag = static_cast<unsigned char>(bytes[at++]);
        if (tag == extension_tag)
            return nesting::extension_tag;
        if (tag == IPP_TAG_END) {
            if (depth == 0) {
                found.end = at;
                break;
            }
            --depth;
            continue;
        }
        if (tag < IPP_TAG_UNSUPPORTED_VALUE)
            continue; // a group delimiter
        if (size - at < 2)
            break;
        const std::size_t name_length = length_at(bytes, at);
        at += 2;
        if (tag != IPP_TAG_END_COLLECTION) {
            take(at, name_length);
            at += name_length;
        }
        if (at > size || size - at < 2)
            break;
        const std::size_t value_length = length_at(bytes, at);
        if (is_pooled(tag))
            take(at + 2, value_length);
        if (tag == IPP_TAG_URI && depth == 0 && at + 2 + value_length <= size) {
            const std::string_view name(bytes.data() + at - name_length, name_length);
            const std::string_view value(bytes.data() + at + 2, value_length);
            if (name == "printer-uri" && found.printer_uri.empty())
                found.printer_uri = value;
            else if (name == "job-uri" && found.job_uri.empty())
                found.job_uri = value;
        }
        at += 2 + value_length;
        distinct = texts.size();
        if (distinct > distinct_limit)
            return nesting::too_many_texts;
        if (tag == IPP_TAG_BEGIN_COLLECTION) {
            if (++depth > limit)
                return nesting::too_deep;
        } else if (tag == IPP_TAG_END_COLLECTION) {
            if (depth == 0)
                break;
            --depth;
        }
    }
    distinct = texts.size();
    return nesting::within_bound;
}

// The HTTP status of a section parse_buffered refused.
std::uint16_t parse_refusal(int parsed) {
    switch (parsed) {
    case -2:
        return 500;
    case -3:
        return 413;
    case -4:
        return 503;
    default:
        return 400;
    }
}

// libcups's reading of bytes, of which it reads no further than max_attribute_section; touches
// nothing but its own, so it may run on any thread.
section_read read_section(const std::string& bytes) {
    section_read read;
    read.message = ippNew();
    if (read.message == nullptr)
        return read;
    // A section longer than the bound is refused however it came: in one read or with its end tag
    // past the bound.
    buffered_reader reader{bytes, std::min(bytes.size(), request::max_attribute_section), read.end,
                           read.starved};
    ipp_state_t state;
    do {
        state = ippReadIO(&reader, read_buffered, 1, nullptr, read.message);
    } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
    read.whole = state == IPP_STATE_DATA;
    if (read.whole)
        return read;
    // libcups keeps its last error per thread.
    const char* why = cupsLastErrorString();
    read.failure = why != nullptr ? why : "";
    return read;
}

} // namespace

// Responses.

response::response(std::uint16_t major, std::uint16_t minor, std::uint16_t status, bool keep_alive)
    : rivlet::http::response(major, minor, status, keep_alive) {
    set_content_headers();
}

response::response(std::uint16_t major, std::uint16_t minor, ipp_t* message, bool keep_alive)
    : rivlet::http::response(major, minor, 200, keep_alive), ipp_(message) {
    content_type = "application/ipp";
    if (!write_message(ipp_, body)) {
        RV_LOG(rivlet::log::error, "unable to write the IPP response");
        body.clear();
    }
    set_content_headers();
}

response::response(std::uint16_t major, std::uint16_t minor, std::string message_bytes, bool keep_alive)
    : rivlet::http::response(major, minor, 200, keep_alive) {
    content_type = "application/ipp";
    body = std::move(message_bytes);
    set_content_headers();
}

response::~response() {
    if (ipp_ != nullptr)
        ippDelete(ipp_);
}

void response::set_content_headers() {
    if (content_type.empty()) {
        set_header("Content-Length", 0);
        return;
    }
    if (content_type == "application/ipp")
        set_header("Content-Type", "application/ipp");
    else
        set_header("Content-Type", content_type + "; charset=utf-8");
    set_header("Content-Length", static_cast<std::int64_t>(body.size()));
}

// Attributes kept while an answer waits.

kept_attributes::kept_attributes(ipp_t* message) {
    if (message == nullptr || ippFirstAttribute(message) == nullptr)
        return;
    if (!write_message(message, bytes_)) {
        RV_LOG(rivlet::log::error, "unable to keep the attributes of an answer");
        bytes_.clear();
    }
}

bool kept_attributes::add_to(ipp_t* destination) const {
    if (bytes_.empty())
        return true;
    ipp_t* kept = read_message(bytes_);
    if (kept == nullptr)
        return false;
    for (ipp_attribute_t* attribute = ippFirstAttribute(kept); attribute != nullptr;
         attribute = ippNextAttribute(kept))
        ippCopyAttribute(destination, attribute, 0);
    ippDelete(kept);
    return true;
}

// Requests.

request::request(std::int32_t method, std::uint16_t major, std::uint16_t minor,
                 const rivlet::smart_ref<rivlet::uri>& target,
                 const rivlet::smart_ref<rivlet::http::connection>& source, airprint::host* serving)
    : rivlet::http::request(method, major, minor, target), connection_(source), host_(serving) {
    if (connection_)
        peer_key_ = connection_->peer_key();
    set_message(ippNew(), 0);
    // The connection holds this request while it parses it: the request lets go of the connection
    // when it closes, so that neither keeps the other alive.
    if (connection_)
        connection_->on_close(&close_registration_, [this] { connection_was_closed(); });
}

request::~request() {
    close_registration_.reset();
    discard_spool();
    set_message(nullptr, 0);
}

std::size_t request::pooled_texts_in_all() {
    return text_pool().in_all();
}

std::size_t request::pooled_texts_of(const std::string& peer_key) {
    return text_pool().of(peer_key);
}

void request::set_message(ipp_t* message, std::size_t texts) {
    if (message_ != nullptr)
        ippDelete(message_);
    text_pool().give_back(peer_key_, message_texts_);
    message_ = message;
    message_texts_ = message != nullptr ? texts : 0;
    text_pool().take(peer_key_, message_texts_);
    if (message != nullptr) {
        reply_major_ = ippGetVersion(message, &reply_minor_);
        request_id_ = ippGetRequestId(message);
    }
}

bool request::more_body_expected() const {
    const std::string announced = header("Content-Length");
    // A chunked body ends with its last chunk, which may or may not be in this read.
    if (announced.empty())
        return true;
    return body_received_ < std::strtoull(announced.c_str(), nullptr, 10);
}

void request::set_aside_message() {
    if (message_ != nullptr && !section_.empty())
        set_message(nullptr, 0);
}

void request::drop_message() {
    section_ = std::string();
    if (message_ == nullptr || message_texts_ < least_texts_apart || peer_key_.empty()) {
        set_message(nullptr, 0);
        return;
    }
    // A large message's delete takes milliseconds (libcups looks each text up in its pool): a piece of
    // work of its own at its peer's turn, not a longer turn for the request that dropped it, which
    // other peers would wait behind. Its texts count against the peer until then.
    ipp_t* const message = message_;
    const std::size_t texts = message_texts_;
    message_ = nullptr;
    message_texts_ = 0;
    rivlet::peers::run_at_turn(peer_key_, [message, texts, key = peer_key_] {
        ippDelete(message);
        text_pool().give_back(key, texts);
    });
}

bool request::restore_message(const respond_function& respond) {
    if (message_ != nullptr || section_.empty())
        return true;
    const int parsed = parse_section(section_, false);
    if (parsed == 1)
        return true;
    if (parsed == -4) {
        answer_busy(respond, false, section_);
        return false;
    }
    // Read by libcups for the first time when its logon was checked first.
    respond(http_status_response(parse_refusal(parsed)), true);
    return false;
}

void request::take_reply_header(const std::string& bytes) {
    if (bytes.size() < 8)
        return;
    const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    reply_major_ = byte(0);
    reply_minor_ = byte(1);
    request_id_ = static_cast<int>(std::uint32_t{byte(4)} << 24 | std::uint32_t{byte(5)} << 16 |
                                   std::uint32_t{byte(6)} << 8 | byte(7));
}

void request::answer_busy(const respond_function& respond, bool close, const std::string& bytes) {
    // The answer carries the request's version and id, read from its header alone.
    take_reply_header(bytes);
    drop_message();
    const rivlet::smart_ref<response> reply =
        ipp_status_response(IPP_STATUS_ERROR_BUSY, "Too many requests under way; try again later.");
    if (!reply) {
        respond(http_status_response(503), close);
        return;
    }
    if (close) {
        reply->keep_alive = false;
        reply->remove_header("Keep-Alive");
        reply->set_header("Connection", "close");
    }
    // A parse stopped by the caller closes the connection once the answer is out.
    respond(reply, false);
}

void request::refuse(const respond_function& respond, std::uint16_t status) const {
    // The close comes from the stopped parse, which waits until the answer is out; a close asked for
    // here as well would make that second one cut the answer off.
    respond(http_status_response(status), false);
}

bool request::body_was_received(const char* data, std::size_t length, const respond_function& respond) {
    RV_LOG(rivlet::log::debug, "body_was_received: state = %d", static_cast<int>(state_));
    if (state_ == reader::done || length == 0)
        return false;
    body_received_ += length;
    if (state_ == reader::document) {
        if (take_document(data, length))
            return false;
        refuse(respond, 413);
        return true;
    }

    ipp_bytes_.append(data, length);
    // Parsing again costs the whole buffer: try when it has doubled, so that a section that arrives
    // in small pieces is still read in linear time. A body that has all come is read at the
    // message's end, which follows at once.
    if ((ipp_bytes_.size() < next_parse_size_ && ipp_bytes_.size() < max_attribute_section) ||
        !more_body_expected())
        return false;
    const int parsed = parse_buffered(true);
    if (parsed == 0) {
        next_parse_size_ = ipp_bytes_.size() * 2;
        return false;
    }
    if (parsed == -4) {
        answer_busy(respond, true, ipp_bytes_);
        return true;
    }
    if (parsed < 0) {
        refuse(respond, parse_refusal(parsed));
        return true;
    }
    state_ = reader::document;
    screen_document(respond);
    const std::size_t end = read_position_;
    const bool fits =
        end == ipp_bytes_.size() || take_document(ipp_bytes_.data() + end, ipp_bytes_.size() - end);
    // A document still to come may take its time: its message waits out of the pool meanwhile.
    if (fits && state_ == reader::document && more_body_expected())
        set_aside_message();
    ipp_bytes_.clear();
    ipp_bytes_.shrink_to_fit();
    if (fits)
        return false;
    refuse(respond, 413);
    return true;
}

int request::message_was_received(const respond_function& respond) {
    if (state_ == reader::attributes && !ipp_bytes_.empty()) {
        // A large section is read off the run loop: the rest follows once it is back.
        if (read_apart(respond))
            return 0;
        if (!take_parsed(parse_buffered(false), respond))
            return 0;
    }
    end_message(respond);
    return 0;
}

bool request::take_parsed(int parsed, const respond_function& respond) {
    if (parsed == -4) {
        answer_busy(respond, false, ipp_bytes_);
        state_ = reader::done;
        return false;
    }
    if (parsed < 0) {
        respond(http_status_response(parse_refusal(parsed)), true);
        state_ = reader::done;
        return false;
    }
    if (parsed > 0) {
        state_ = reader::document;
        screen_document(respond);
        const std::size_t end = read_position_;
        if (end < ipp_bytes_.size() && !take_document(ipp_bytes_.data() + end, ipp_bytes_.size() - end)) {
            respond(http_status_response(413), true);
            state_ = reader::done;
            return false;
        }
    } else {
        // The checks refuse the empty message made with the request.
        RV_LOG(rivlet::log::debug, "the IPP part ended before its end tag");
    }
    ipp_bytes_.clear();
    return true;
}

void request::end_message(const respond_function& respond) {
    state_ = reader::done;
    if (logon_ == logon::checking) {
        // Answered once the check has ended; until then the connection reads nothing further.
        end_respond_ = respond;
        return;
    }
    // Refused or not checked at intake while its document still came: answered by the challenge on its
    // schedule, or busy.
    if (logon_ == logon::refused || logon_ == logon::busy)
        return;
    finish_message(respond);
}

bool request::read_apart(const respond_function& respond) {
    // Fewer bytes than this cannot hold as many different texts, each with its length and a byte.
    if (!connection_ || peer_key_.empty() || ipp_bytes_.size() < 3 * least_texts_apart)
        return false;
    // What parse_section would refuse or keep unread, it does itself.
    section_scan found;
    if (scan_nesting(ipp_bytes_, max_collection_depth, max_distinct_texts, found) != nesting::within_bound ||
        found.end == 0 || found.distinct < least_texts_apart ||
        checks_logon_first(static_cast<int>(length_at(ipp_bytes_, 2)), found.printer_uri, found.job_uri))
        return false;
    const std::size_t texts = found.distinct;
    if (!text_pool().may_take(peer_key_, texts)) {
        refuse_taking(texts);
        take_parsed(-4, respond);
        return true;
    }
    // Counted while it is read.
    text_pool().take(peer_key_, texts);
    const auto bytes = std::make_shared<const std::string>(ipp_bytes_, 0, found.end);
    // Made, run and let go of on the run loop's thread, which alone touches the request and its
    // connection; the worker only passes it on.
    const rivlet::smart_ref<request> self(this);
    auto resume = std::make_shared<std::function<void(section_read&)>>(
        [self, respond, bytes, texts](section_read& read) {
            // In the order of what its peer cost lately, as its other work.
            rivlet::peers::run_at_turn(self->peer_key_, [self, respond, bytes, texts, read] {
                self->read_apart_returned(read, *bytes, texts, respond);
            });
        });
    // The run loop lives as long as the process.
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    const bool posted = libcups_worker::shared().post([bytes, resume, loop]() mutable {
        auto read = std::make_shared<section_read>(read_section(*bytes));
        loop->dispatch([resume = std::move(resume), read] { (*resume)(*read); });
    });
    if (!posted)
        text_pool().give_back(peer_key_, texts);
    return posted;
}

void request::read_apart_returned(section_read read, const std::string& bytes, std::size_t texts,
                                  const respond_function& respond) {
    text_pool().give_back(peer_key_, texts);
    // Closed meanwhile: nobody waits for the answer.
    if (!connection_ || state_ != reader::attributes) {
        ippDelete(read.message);
        return;
    }
    if (take_parsed(take_section(std::move(read), bytes, texts), respond))
        end_message(respond);
}

void request::finish_message(const respond_function& respond) {
    close_spool();
    if (!restore_message(respond))
        return;
    if (spool_failed_) {
        // What the document took goes at once: on a full disk, others wait for that room.
        const bool full = disk_full_at(spool_path_);
        discard_spool();
        if (!full) {
            respond(ipp_status_response(spool_failure_status, "Unable to spool the document."), false);
            return;
        }
        RV_LOG_LIMITED(rivlet::log::warning,
                       "the spool folder's disk is full: new jobs are refused until it has room");
        respond(ipp_status_response(IPP_STATUS_ERROR_BUSY, storage_full_message), false);
        return;
    }
    process_ipp(respond);
}

int request::parse_buffered(bool more_to_come) {
    return parse_section(ipp_bytes_, more_to_come);
}

int request::parse_section(const std::string& bytes, bool more_to_come) {
    section_scan found;
    switch (scan_nesting(bytes, max_collection_depth, max_distinct_texts, found)) {
    case nesting::too_deep:
        RV_LOG(rivlet::log::error, "IPP collections nested deeper than %d levels", max_collection_depth);
        return -1;
    case nesting::too_many_texts:
        RV_LOG(rivlet::log::error, "IPP attributes with more than %zu different names and values",
               max_distinct_texts);
        return -3;
    case nesting::extension_tag:
        RV_LOG(rivlet::log::error, "IPP extension tag refused");
        return -1;
    case nesting::within_bound:
        break;
    }
    // Read by libcups only once its end has come: before, libcups would only find it cut short.
    if (found.end == 0 && more_to_come && bytes.size() < max_attribute_section)
        return 0;
    const std::size_t texts = found.distinct;
    // A secure printer's request whose logon is to be checked waits for it unread by libcups.
    if (found.end != 0 && state_ == reader::attributes &&
        checks_logon_first(static_cast<int>(length_at(bytes, 2)), found.printer_uri, found.job_uri)) {
        set_message(nullptr, 0);
        take_reply_header(bytes);
        section_.assign(bytes, 0, found.end);
        read_position_ = found.end;
        logon_first_ = true;
        return 1;
    }
    // Parsed only while no other message of this request is: none counts against it.
    assert(message_texts_ == 0);
    if (!text_pool().may_take(peer_key_, texts)) {
        refuse_taking(texts);
        return -4;
    }
    return take_section(read_section(bytes), bytes, texts);
}

void request::refuse_taking(std::size_t texts) const {
    RV_LOG_LIMITED(rivlet::log::error,
                   "IPP requests under way hold %zu of %zu different texts, their peer %zu: %zu more refused",
                   text_pool().in_all(), max_pooled_texts_in_all, text_pool().of(peer_key_), texts);
}

int request::take_section(section_read read, const std::string& bytes, std::size_t texts) {
    if (read.message == nullptr) {
        RV_LOG(rivlet::log::error, "unable to make an IPP message");
        return -2;
    }
    read_position_ = read.end;
    if (read.whole) {
        set_message(read.message, texts);
        if (&bytes != &section_)
            section_.assign(bytes, 0, read_position_);
        return 1;
    }
    ippDelete(read.message);
    if (read.starved && bytes.size() < max_attribute_section)
        return 0;
    if (read.starved) {
        RV_LOG_LIMITED(rivlet::log::error, "IPP attributes longer than %zu bytes", max_attribute_section);
        return -3;
    }
    RV_LOG_LIMITED(rivlet::log::error, "unable to parse the IPP attributes: %s",
                   rivlet::log_text(read.failure).c_str());
    return -1;
}

bool request::take_document(const char* data, std::size_t length) {
    document_size_ += length;
    const std::uint64_t document_limit = host_ != nullptr ? host_->document_limit() : default_document_limit;
    bool fits = document_size_ <= document_limit;
    if (!fits)
        RV_LOG(rivlet::log::error, "document larger than %llu bytes",
               static_cast<unsigned long long>(document_limit));
    if (fits && intake_ == intake::held && length > max_document_held - held_document_.size()) {
        RV_LOG(rivlet::log::error, "more than %zu document bytes came while the logon check ran",
               max_document_held);
        fits = false;
    }
    if (!fits) {
        discard_spool();
        spool_failed_ = true;
        // Refused: nothing more is kept, whatever the logon check says.
        intake_ = intake::dropped;
        held_document_ = std::string();
        state_ = reader::done;
        return false;
    }
    if (intake_ == intake::held)
        held_document_.append(data, length);
    else if (intake_ == intake::spooled)
        write_spool(data, length);
    return true;
}

void request::write_spool(const char* data, std::size_t length) {
    if (spool_failed_ || length == 0)
        return;
    if (!spool_stream_.is_open()) {
        spool_path_ = host_ != nullptr ? host_->temp_file_name() : std::string();
        if (spool_path_.empty()) {
            RV_LOG(rivlet::log::error, "no spool file for the document");
            spool_failed_ = true;
            return;
        }
        spool_stream_.open(spool_path_, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!spool_stream_.is_open()) {
            tell_spool_failure("open", spool_path_);
            spool_failed_ = true;
            return;
        }
    }
    spool_stream_.write(data, static_cast<std::streamsize>(length));
    if (!spool_stream_) {
        tell_spool_failure("write", spool_path_);
        spool_failed_ = true;
    }
}

void request::close_spool() {
    if (!spool_stream_.is_open())
        return;
    spool_stream_.close();
    if (!spool_stream_) {
        tell_spool_failure("close", spool_path_);
        spool_failed_ = true;
    }
}

void request::discard_spool() {
    if (spool_stream_.is_open())
        spool_stream_.close();
    if (spool_path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove(spool_path_, ignored);
    spool_path_.clear();
}

std::string request::take_spool_file() {
    return std::exchange(spool_path_, std::string());
}

void request::connection_was_closed() {
    // A document cut off by the close is of no use to anyone.
    if (state_ != reader::done) {
        state_ = reader::done;
        discard_spool();
    }
    // Nobody waits for the answer of a message that ended during the logon check; the respond
    // function holds the connection, which holds this request.
    held_document_ = std::string();
    end_respond_ = nullptr;
    const rivlet::smart_ref<rivlet::http::connection> closed = std::move(connection_);
    connection_ = nullptr;
}

rivlet::smart_ref<response> request::http_status_response(std::uint16_t status) const {
    // Every bare status is sent with a close.
    const auto answer = rivlet::make_ref<response>(version_major, version_minor, status, false);
    answer->set_header("Connection", "close");
    return answer;
}

ipp_t* request::new_ipp_reply() const {
    ipp_t* reply = ippNew();
    if (reply == nullptr)
        return nullptr;
    ippSetVersion(reply, reply_major_, reply_minor_);
    ippSetRequestId(reply, request_id_);
    ippSetStatusCode(reply, IPP_STATUS_OK);
    ippAddString(reply, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(reply, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en-US");
    return reply;
}

bool request::write_reply_head(std::string& out) const {
    // The operation group never changes: serialised once.
    static const std::string operation_group = [] {
        std::string bytes;
        ipp_t* reply = ippNew();
        if (reply == nullptr)
            return bytes;
        ippAddString(reply, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
        ippAddString(reply, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                     "en-US");
        ipp_state_t state;
        do {
            state = ippWriteIO(&bytes, append_to_string, 1, nullptr, reply);
        } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
        ippDelete(reply);
        // Without the header and the end tag.
        return state == IPP_STATE_DATA && bytes.size() > 9 ? bytes.substr(8, bytes.size() - 9)
                                                           : std::string();
    }();
    if (operation_group.empty())
        return false;
    const auto id_bits = static_cast<std::uint32_t>(request_id_);
    const char head[8] = {static_cast<char>(reply_major_),          static_cast<char>(reply_minor_),
                          static_cast<char>(IPP_STATUS_OK >> 8),    static_cast<char>(IPP_STATUS_OK & 0xff),
                          static_cast<char>(id_bits >> 24),         static_cast<char>((id_bits >> 16) & 0xff),
                          static_cast<char>((id_bits >> 8) & 0xff), static_cast<char>(id_bits & 0xff)};
    out.append(head, sizeof head);
    out += operation_group;
    return true;
}

rivlet::smart_ref<response> request::ipp_status_response(ipp_status_t status, const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    rivlet::smart_ref<response> answer = status_response(status, format, arguments);
    va_end(arguments);
    return answer;
}

rivlet::smart_ref<response> request::status_response(ipp_status_t status, const char* format,
                                                     va_list arguments) const {
    ipp_t* reply = new_ipp_reply();
    if (reply == nullptr) {
        RV_LOG(rivlet::log::error, "unable to make an IPP message");
        return nullptr;
    }
    ippSetStatusCode(reply, status);
    if (format != nullptr) {
        // One byte more than is kept, so that the cut sees whether it splits a character.
        char text[status_message_size + 1];
        const int written = std::vsnprintf(text, sizeof text, format, arguments);
        const std::size_t full = written < 0 ? 0 : static_cast<std::size_t>(written);
        text[utf8_cut(text, full, status_message_size - 1)] = '\0';
        ippAddString(reply, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, text);
    }
    return ipp_response(reply);
}

rivlet::smart_ref<response> request::ipp_response(ipp_t* message) const {
    return rivlet::make_ref<response>(version_major, version_minor, message, keep_alive);
}

// The binding.

rivlet::smart_ref<rivlet::http::request>
new_request(const rivlet::smart_ref<rivlet::http::connection>& source, std::int32_t method,
            std::uint16_t major, std::uint16_t minor, const rivlet::smart_ref<rivlet::uri>& target,
            airprint::host* serving) {
    return rivlet::make_ref<request>(method, major, minor, target, source, serving);
}

rivlet::http::server::binding::request_factory request_factory(airprint::host& serving) {
    return
        [&serving](const rivlet::smart_ref<rivlet::http::connection>& source, std::int32_t method,
                   std::uint16_t major, std::uint16_t minor, const rivlet::smart_ref<rivlet::uri>& target) {
            return new_request(source, method, major, minor, target, &serving);
        };
}

int ipp_body_was_received(const rivlet::smart_ref<rivlet::http::request>& incoming, const char* data,
                          std::size_t length, const rivlet::http::connection::respond_function& respond) {
    auto* ipp_request = dynamic_cast<request*>(incoming.get());
    if (ipp_request == nullptr)
        return 0;
    return ipp_request->body_was_received(data, length, respond) ? 1 : 0;
}

int ipp_message_was_received(const rivlet::smart_ref<rivlet::http::request>& incoming,
                             const rivlet::http::connection::respond_function& respond) {
    auto* ipp_request = dynamic_cast<request*>(incoming.get());
    if (ipp_request == nullptr)
        return 0;
    return ipp_request->message_was_received(respond);
}

void manager::bind_ipp() {
    // The host is read per request: it is handed over after the binding is made.
    rivlet::http::server::bind_post(
        "*", "application/ipp",
        [this](const rivlet::smart_ref<rivlet::http::connection>& source, std::int32_t method,
               std::uint16_t major, std::uint16_t minor, const rivlet::smart_ref<rivlet::uri>& target) {
            return new_request(source, method, major, minor, target, host_);
        },
        ipp_body_was_received, ipp_message_was_received);
}

} // namespace airprint
