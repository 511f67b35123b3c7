// A print job: one row of the table "job".
#pragma once

#include "RUJobState.h"
#include "RUMedia.h"
#include "RUPrinter.h"
#include "RURow.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"

#include <cstdint>
#include <string>

namespace tavrel {

// One print job. Every member changes through its setter, which marks the job dirty only when the
// value differs.
class printer::job : public rivlet::database::object {
public:
    using cursor = rivlet::database::cursor<job>;

    job();
    // Members missing from source read as empty, zero or false; the medium is always present.
    explicit job(rivlet::json::value& source);
    // Unreadable JSON (logged) leaves the row's oid with empty members.
    explicit job(rivlet::database::statement& row);
    ~job() override;

    // The job of a row positioned by a query; null (and logged) when its JSON cannot be read, names
    // another oid than the row's, or holds a state that is no number, or another than its state column:
    // such a row is damaged, and no client is ever answered from it.
    static rivlet::smart_ref<job> from_row(rivlet::database::statement& row);

    static const std::string& table();
    static bool create_table();
    static rivlet::smart_ref<job> find(std::int64_t oid);
    // Every job; rows that from_row builds nothing from are passed over, as in every job query.
    static cursor all();

    // Never writes the password.
    void to_json(rivlet::json::value& target) const override;
    const std::string& table_name() const override { return table(); }
    bool save(bool force) override;
    void remove();
    // Takes the attributes of other and, when it is a job, its progress: state, start, processing and
    // end time, cancel mark and native id.
    virtual void update_from(const rivlet::object& other);
    virtual void set_orientation(std::int32_t value);

    std::int64_t printer_id() const { return printer_id_; }
    const std::string& name() const { return name_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // Where the job came from.
    rivlet::smart_ref<rivlet::ip::endpoint> addr() const { return addr_; }
    const std::string& format() const { return format_; }
    std::int32_t print_quality() const { return print_quality_; }
    std::int32_t first_page() const { return first_page_; }
    std::int32_t last_page() const { return last_page_; }
    std::int32_t bpp() const { return bpp_; }
    std::int32_t orientation() const { return orientation_; }
    std::int32_t duplex() const { return duplex_; }
    std::int32_t copies() const { return copies_; }
    bool fit_to_page() const { return fit_to_page_; }
    std::int32_t state() const { return state_; }
    std::int64_t start_time() const { return start_time_; }
    std::int64_t end_time() const { return end_time_; }
    // When the job began processing: the first report of its print task; 0 while it has not, and in
    // rows stored before the time was kept.
    std::int64_t processing_time() const { return processing_time_; }
    std::int32_t cancel() const { return cancel_; }
    const std::string& filename() const { return filename_; }
    // The file the service made for the job in a printer's folder, as the file system knows it
    // ("device:inode"): only that very file is ever removed or counted as the job's. Empty while none
    // was made, and in rows stored before it was recorded.
    const std::string& file_id() const { return file_id_; }
    rivlet::smart_ref<printer::media> media() const { return media_; }
    std::int32_t native_id() const { return native_id_; }
    // The printable margins of the job's paper, in hundredths of a millimetre. Held with the job, not
    // in its JSON: a job read back takes them from its medium as intake chose them (margins_for).
    const printer::media::margin_set& margins() const { return margins_; }
    // The first margin set of medium, or 635 on every side when it has none (or there is no medium).
    static printer::media::margin_set margins_for(const rivlet::smart_ref<printer::media>& medium);

    void set_printer_id(std::int64_t value) { change(printer_id_, value); }
    void set_name(const std::string& value) { change(name_, value); }
    void set_username(const std::string& value) { change(username_, value); }
    void set_password(const std::string& value) { change(password_, value); }
    void set_addr(const rivlet::smart_ref<rivlet::ip::endpoint>& value) { change(addr_, value); }
    void set_format(const std::string& value) { change(format_, value); }
    void set_print_quality(std::int32_t value) { change(print_quality_, value); }
    void set_first_page(std::int32_t value) { change(first_page_, value); }
    void set_last_page(std::int32_t value) { change(last_page_, value); }
    void set_bpp(std::int32_t value) { change(bpp_, value); }
    void set_duplex(std::int32_t value) { change(duplex_, value); }
    void set_copies(std::int32_t value) { change(copies_, value); }
    void set_fit_to_page(bool value) { change(fit_to_page_, value); }
    void set_state(std::int32_t value) { change(state_, value); }
    void set_start_time(std::int64_t value) { change(start_time_, value); }
    void set_end_time(std::int64_t value) { change(end_time_, value); }
    void set_processing_time(std::int64_t value) { change(processing_time_, value); }
    void set_cancel(std::int32_t value) { change(cancel_, value); }
    void set_filename(const std::string& value) { change(filename_, value); }
    void set_file_id(const std::string& value) { change(file_id_, value); }
    void set_media(const rivlet::smart_ref<printer::media>& value) { change(media_, value); }
    void set_native_id(std::int32_t value) { change(native_id_, value); }
    void set_margins(const printer::media::margin_set& value) { change(margins_, value); }

private:
    // Every member empty, zero or false, as a job read from JSON starts.
    void clear();
    void read(rivlet::json::value& source);

    template <class T>
    void change(T& field, const T& value) {
        detail::change(dirty, field, value);
    }

    std::int64_t printer_id_ = 0;
    std::string name_ = "untitled";
    std::string username_ = "anonymous";
    std::string password_; // only in memory
    rivlet::smart_ref<rivlet::ip::endpoint> addr_;
    std::string format_ = "application/octet-stream";
    std::int32_t print_quality_ = 4;
    std::int32_t first_page_ = 0;
    std::int32_t last_page_ = 0;
    std::int32_t bpp_ = 24;
    std::int32_t orientation_ = 3;
    std::int32_t duplex_ = 0;
    std::int32_t copies_ = 1;
    bool fit_to_page_ = true;
    std::int32_t state_ = pending_held;
    std::int64_t start_time_ = 0; // seconds since 1970
    std::int64_t end_time_ = 0;
    std::int64_t processing_time_ = 0;
    std::int32_t cancel_ = 0;
    std::string filename_;
    std::string file_id_;
    rivlet::smart_ref<printer::media> media_;
    std::int32_t native_id_ = 0;
    printer::media::margin_set margins_;
};

} // namespace tavrel
