// A print job as IPP clients see it: its static job attributes and the dynamic ones (state,
// reasons, times) added per answer. Made per answer and dropped afterwards.
#pragma once

#include "object.h"
#include "printer.h"

#include "RUDaziziz.h"

#include <cstdint>
#include <string>

namespace airprint {

class job : public object {
public:
    // The most jobs one Get-Jobs lists: the newest of those it selects. A client's "limit" below it is
    // honoured; the answer's size and the rows read stay bounded however many jobs are stored.
    static constexpr std::int32_t most_listed = 500;

    job(std::uint64_t job_oid, const rivlet::smart_ref<airprint::printer>& owner);
    // A job whose row the caller has just read: the answer is built from that row, not read again.
    job(const rivlet::smart_ref<tavrel::printer::job>& row,
        const rivlet::smart_ref<airprint::printer>& owner);
    ~job() override;

    // Leaves out, from the next setup_attributes on, everything but the job's id, URIs, state and
    // reasons: what a secure printer shows of a job to anyone but its proven owner, so that its name,
    // its user and what it printed stay private.
    void withhold_private() { withheld_ = true; }
    bool withholds_private() const { return withheld_; }

    bool setup_attributes() override;
    void add_attributes(cups_array_t* requested, ipp_t* destination,
                        const std::string& client_host = std::string()) override;
    void refresh() override {}
    // Appends the job's group, the bytes libcups writes for what setup_attributes and add_attributes
    // put in a message, with up_time as job-printer-up-time: a long list of jobs costs no message and
    // no pooled strings. False, with out as it was, when a value is too long for it or the row is
    // gone; add_attributes answers then.
    bool write_attributes(cups_array_t* requested, const std::string& client_host, std::int32_t up_time,
                          std::string& out) const;

    // The job row (the one given, else read now); null when it is gone.
    rivlet::smart_ref<tavrel::printer::job> find_job() const;
    rivlet::smart_ref<airprint::printer> printer() const { return printer_; }
    // The printer URI, "/" and the job oid; the computer name when host is empty.
    std::string job_uri(const std::string& host = std::string()) const;

    // The IPP job-state-reasons keyword of a job state; "none" for states that have no other.
    static const char* state_reason(std::int32_t state);

private:
    rivlet::smart_ref<airprint::printer> printer_;
    rivlet::smart_ref<tavrel::printer::job> row_;
    bool withheld_ = false;
};

} // namespace airprint
