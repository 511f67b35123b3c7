// Queries of the job table that let SQLite pick the rows through its printer and state indexes and
// stop at a limit, so that their cost follows the rows asked for, not the rows stored. A job whose
// rewrite waits in memory (a busy database, a full disk) is picked and read by that rewrite.
#pragma once

#include "RUDaziziz.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::jobs {

// Which of one printer's jobs to read.
struct selection {
    std::int64_t printer_oid = 0;
    // The job states wanted; none selects no job.
    std::vector<std::int32_t> states;
    // Only the jobs whose originating user is this name, when only_user is set.
    bool only_user = false;
    std::string username;
    // Newest (highest oid) first instead of oldest first.
    bool newest_first = false;
    // At most this many jobs; 0 for every one.
    std::int32_t limit = 0;
    // Only the newest this many of the jobs selected are listed, in the order asked; 0 for all of them.
    // What a client is shown then stays the same however many older jobs are stored.
    std::int32_t newest = 0;
};

// The printer's jobs that the selection names, in its order.
printer::job::cursor of_printer(const selection& which);

// Every job whose state is not final, oldest first: what a new run still has to settle.
printer::job::cursor unfinished();

// Of the file paths in names, those that some job names as its file, each with the oid of that job's
// printer: one pair per such job.
std::vector<std::pair<std::string, std::int64_t>> files_named(const std::vector<std::string>& names);

} // namespace tavrel::jobs
