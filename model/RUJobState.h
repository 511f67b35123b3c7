// The states of a print job and their IPP forms.
#pragma once

#include <cstdint>

namespace tavrel {

// The progress of a print job, shared by every subsystem. canceled, aborted and completed are final.
enum job_state : std::int32_t {
    pending = 0,
    pending_held = 1,
    processing = 2,
    processing_stopped = 3,
    canceled = 4,
    aborted = 5,
    completed = 6,
};

struct job_state_entry {
    job_state state;
    const char* keyword; // the IPP job-state keyword
    std::int32_t ipp_state;
    bool final;
};
extern const job_state_entry job_states[7];

// The IPP job-state of a job state; 0 for a number that is no job state.
std::int32_t ipp_job_state(std::int32_t state);
bool is_final_state(std::int32_t state);

} // namespace tavrel
