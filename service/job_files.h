// What the job's run and the job's file share about where a job's file lives: its printer's folder, the
// peer whose work it is, and how a folder printer's job is done by its file.
#pragma once

#include "RUJob.h"
#include "RUPrinter.h"

#include <cstdint>
#include <string>

namespace tavrel::job_files {

// A job file in the service's spool folder, before it is handed to its job's account: the service's alone.
constexpr unsigned private_file_mode = 0600;

// The key of the peer that sent job; empty for none.
std::string peer_key_of(const tavrel::printer::job& job);

// The folder a printer's job files go to.
std::string folder_of(const tavrel::printer& printer, const std::string& spool_folder);

// Whether path names a file directly in folder.
bool is_in_folder(const std::string& path, const std::string& folder);

// Whether a folder printer's job is done once its file is in the folder, as a job file gets its name
// only once the whole document is in it.
bool done_by_its_file(const tavrel::printer& printer, const tavrel::printer::job& job);

// How long the process that makes the calls on printers' folders has kept silent, when that is long
// enough (a quarter of the folder limit, 5 s at most) that a call waiting past the limit waits on it,
// not on its folder; 0 otherwise.
std::int64_t helper_silent_ms(std::uint32_t folder_limit_seconds);

// The name part of a job file's path.
std::string name_of(const std::string& path);

} // namespace tavrel::job_files
