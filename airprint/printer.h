// A shared printer as IPP clients and Bonjour see it: its identity strings, its static printer
// attributes, the dynamic ones added per answer, and its DNS-SD TXT record.
#pragma once

#include "object.h"

#include "RUDaziziz.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace airprint {

class printer : public object {
public:
    // The IPP port every printer URI names.
    static constexpr int ipp_port = 9631;
    // The most document formats and media a printer lists.
    static constexpr std::size_t max_formats = 100;
    static constexpr std::size_t max_listed_media = 100;
    // The TXT record's storage; the longest record the entries make is about 520 bytes.
    static constexpr std::size_t txt_capacity = 1024;
    // The device id's buffer holds this many bytes and a terminating zero.
    static constexpr std::size_t max_device_id = 1023;
    // The longest Host header whose host we put into URIs.
    static constexpr std::size_t max_client_host = 255;
    // The margin of every medium but the borderless entries, in hundredths of a millimetre.
    static constexpr int standard_margin = 635;

    // Builds the identity strings from the service row, then refreshes.
    explicit printer(std::uint64_t service_oid);
    // The same from row, the service row as the caller has just read it (null when it is gone).
    printer(std::uint64_t service_oid, const rivlet::smart_ref<tavrel::printer>& row);
    ~printer() override;

    // Builds the static set, serialises it with the row's dynamic attributes for write_attributes and
    // lets the set go again (static_attributes builds it when asked).
    bool setup_attributes() override;
    // Copies from static_attributes, then adds the dynamic attributes of the row as it is now.
    void add_attributes(cups_array_t* requested, ipp_t* destination,
                        const std::string& client_host = std::string()) override;
    // The static set, built from the service row on first use after a refresh and kept until the next
    // one; null when the row is gone. Answers are written from the serialised parts without it: every
    // string a set holds stays in libcups's one string pool, which each request's strings are looked
    // up in and inserted into, so a thousand printers' sets kept there made every request slower.
    ipp_t* static_attributes();
    // A static set of row made for the caller, who deletes it (the printer keeps none: see
    // static_attributes); null when it cannot be made.
    ipp_t* new_static_set(const tavrel::printer& row) const;
    // Rebuilds the TXT record, then the static set.
    void refresh() override;
    // The same from row, the service row as the caller has just read it (null when it is gone).
    void refresh(const rivlet::smart_ref<tavrel::printer>& row);
    // Appends to out the printer group of a Get-Printer-Attributes answer as libcups would write the
    // message add_attributes fills (its group tag included, nothing when no attribute is requested),
    // from the parts serialised at the last refresh: no database read. False, and out untouched, when
    // those parts could not be made; the caller then takes add_attributes.
    bool write_attributes(cups_array_t* requested, const std::string& client_host, std::int32_t up_time,
                          std::string& out) const;
    // Rebuilds the TXT record from the service row; length 0 when the row is gone.
    void setup_txt_record();

    // The service row; null when it is gone.
    rivlet::smart_ref<tavrel::printer> find_service() const;

    // "/printer/" and the service's uuid.
    const std::string& resource_path() const { return resource_path_; }
    // "/printer/" and uuid_text of the row when that differs from the resource path (a row stored with
    // upper-case or older uuid text, whose resource path stays as stored); empty otherwise. Requests
    // reach the printer by either.
    const std::string& alias_path() const { return alias_path_; }
    // Whether a request's path names this printer: its resource path or its alias path.
    bool answers_path(const std::string& path) const;
    // "ipp://" host ":9631" and the resource path; the computer name when host is empty.
    std::string printer_uri(const std::string& host = std::string()) const;
    // "http://" host ":9631" and the resource path.
    std::string more_info_uri(const std::string& host = std::string()) const;
    const std::string& make_and_model() const { return make_and_model_; }
    const std::string& device_id() const { return device_id_; }
    const std::vector<std::string>& formats() const { return formats_; }
    // The formats joined by ",".
    const std::string& format_list() const { return format_list_; }

    // The TXT record in DNS-SD form and its length (0 when it could not be built).
    const std::uint8_t* txt_record() const { return txt_record_.data(); }
    std::uint16_t txt_record_length() const { return txt_length_; }

    // The printer-uuid of a row: its uuid as RFC 4122 text in lower case, whatever the row stores.
    static std::string uuid_text(const tavrel::printer& row);
    // Whether a row's jobs print only the pages asked for: only documents that the print task renders
    // (a spooler printer's) are cut to a page range; folders and programs take the whole document.
    static bool takes_page_ranges(const tavrel::printer& row);
    // The MFG and MDL of the device id from a row's make and model.
    static std::pair<std::string, std::string> device_make_and_model(const std::string& make,
                                                                     const std::string& model);
    // When the state or reasons of the row last changed, and when its attributes did, as the printer
    // has seen them (seconds since 1970, the time base of printer-up-time).
    std::int64_t state_change_time() const { return state_change_time_; }
    std::int64_t config_change_time() const { return config_change_time_; }

    // The printer's media, or the default media when its list is empty: clients always see one.
    static const tavrel::printer::media_list& media_of(const tavrel::printer& row);
    // The first of media_of: the default paper of jobs and of the attribute set.
    static rivlet::smart_ref<tavrel::printer::media> default_medium(const tavrel::printer& row);
    // A media-col collection; margin 0 marks the key "_borderless". The caller deletes it.
    static ipp_t* media_col(const std::string& media_name, const char* media_type, int width, int height,
                            int margin);
    // The host of a request's Host header without its port, when it is a plain host name or an
    // address literal that fits max_client_host; else empty (the computer name is used then).
    static std::string client_host(const std::string& host_header);
    // The computer name as it goes into URIs.
    static std::string computer_host();

private:
    // One attribute of the serialised answer: its name and its bytes, both shared with every printer
    // whose answer holds the same (most of the answer is the same for printers of the same media).
    struct answer_part {
        const std::string* name;
        std::shared_ptr<const std::string> bytes;
    };
    // Serialises the static set and the dynamic attributes of row (none without a row); leaves no
    // parts, and write_attributes refusing, when that fails.
    void setup_answer_parts(const tavrel::printer* row);
    // setup_txt_record and setup_attributes from a row read once.
    void setup_txt_record(const tavrel::printer* row);
    bool setup_attributes(const tavrel::printer* row);
    // Builds the static set of row into attributes; false (logged) when it cannot be made.
    bool build_static_set(const tavrel::printer& row);

    std::string host_; // the computer name, percent-encoded
    std::string resource_path_;
    std::string alias_path_;
    std::string make_and_model_;
    std::string device_id_;
    std::vector<std::string> formats_;
    std::string format_list_;
    std::array<std::uint8_t, txt_capacity> txt_record_{};
    std::uint16_t txt_length_ = 0;
    // The static attributes, then the dynamic ones (printer-up-time with a zero value), serialised.
    std::vector<answer_part> answer_parts_;
    std::size_t dynamic_parts_ = 0; // how many of answer_parts_ are the dynamic ones, at its end
    bool answer_ready_ = false;
    // What the change times follow: the state and reasons last seen (the static set is compared by its
    // parts).
    std::int64_t state_change_time_ = 0;
    std::int64_t config_change_time_ = 0;
    bool seen_row_ = false;
    std::int32_t seen_state_ = 0;
    std::uint32_t seen_reasons_ = 0;
};

// A DNS-SD TXT record built in place, byte for byte as TXTRecordSetValue builds it.
class txt_record_builder {
public:
    txt_record_builder(std::uint8_t* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    // Appends key=value; false, and nothing written, when the entry exceeds 255 bytes or the buffer.
    bool add(const std::string& key, const std::string& value);
    std::uint16_t length() const { return static_cast<std::uint16_t>(length_); }

private:
    std::uint8_t* buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

} // namespace airprint
