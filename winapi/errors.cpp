// errno to Windows error numbers.
#include "winapi/errors.h"

#include <cerrno>

namespace winapi {

// Maps several POSIX causes onto one Windows code: the three permission errors give
// ERROR_ACCESS_DENIED, both argument errors give ERROR_INVALID_PARAMETER, and any errno not listed
// gives ERROR_GEN_FAILURE.
error_code error_from_errno(int error) {
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
    case ENAMETOOLONG:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace winapi
