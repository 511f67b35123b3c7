// Well-known folders. What Windows keeps below %ProgramData% lives below the folder named by the
// ProgramData environment variable when it is set (tests point it at a temporary folder), else /var/lib.
#pragma once

#include "winapi/errors.h"

#include <string>

namespace winapi {

std::string common_app_data_folder();

// The common application-data folder, created (with its parents) when missing; empty with error set
// when it cannot be.
std::string common_app_data_folder(error_code& error);

// Creates one folder with the given mode (the umask does not narrow it). ERROR_ALREADY_EXISTS when
// something of that name is there already, as CreateDirectory reports.
error_code create_folder(const std::string& path, unsigned mode = 0755);

} // namespace winapi
