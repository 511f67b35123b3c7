// Well-known folders. What Windows keeps below %ProgramData% lives below the folder named by the
// ProgramData environment variable when it is set (tests point it at a temporary folder), else /var/lib.
#pragma once

#include <string>

namespace winapi {

std::string common_app_data_folder();

} // namespace winapi
