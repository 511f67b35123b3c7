// A job's file in a printer's folder, as the folder helper makes and reaches it: what the service asks
// and what it is answered. The work itself (folder_files.cpp) runs in the helper with the folder owner's
// rights, and reaches only the file it made.
#pragma once

#include "folder_helper.h"

#include <cstdint>
#include <string>

namespace tavrel::folder_files {

// The file the service made, as the file system knows it: device and inode, recorded with the job when
// it is made. Unknown (both 0) for the files of rows stored before it was recorded.
struct file_id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool known() const { return inode != 0; }
    std::string text() const; // "device:inode", or empty when unknown
    static file_id parse(const std::string& text);
    bool operator==(const file_id& other) const { return device == other.device && inode == other.inode; }
};

// What the first step is asked: where the document goes, and whose it is once there.
struct making {
    std::uint64_t work = 0; // the work's id to the helper
    std::string folder;     // as the printer names it
    std::string source;     // the spooled document
    std::string job_name;   // without the extension the client may have named it with
    std::string extension;
    // How the file is kept: the folder's owner's, readable by the folder's group (a folder printer's);
    // the service's alone until it is handed to its job's account (a secure or program printer's); or
    // the service's own folder (the spool), where the document is moved as it is.
    enum class keeping {
        folder_owners,
        private_until_handed,
        own_folder
    } kept = keeping::private_until_handed;
    // The name the document is staged at where the folder's file system cannot make a file without one:
    // chosen by the service, so that what a helper that ended left there can be found.
    std::string staged_name;

    folder_helper::fields encode() const;
    static bool decode(const folder_helper::fields& asked, making& result);
};

// Where a job's file work stands, as its last step found it.
struct standing {
    bool failed = false;
    std::string failure; // in words for the client
    bool moved = false;  // the file has its name
    std::string name;    // the free name found last
    std::uintmax_t bytes = 0;
    file_id id;
    bool staged_named = false;      // the file was made at the staged name
    bool late_file_removed = false; // moved after all once the job had failed, and removed

    folder_helper::fields encode() const;
    // False for an answer that is not one (the helper ended under the step).
    static bool decode(const folder_helper::fields& answer, standing& result);
};

// A job's file by where it is: the folder the printer names, its name there, the file made. A helper
// that holds the work (work != 0) reaches it through what it holds; any other walks to it with the
// folder owner's rights and acts only while the name shows that very file.
struct reach {
    std::uint64_t work = 0;
    std::string folder;
    std::string name;
    file_id id;

    folder_helper::fields encode() const;
    static bool decode(const folder_helper::fields& asked, std::size_t at, reach& result);
};

// A new name to stage a document at: hidden, and random enough that nobody else's file has it.
std::string new_staged_name();

// The kinds of requests the helper takes for job files.
namespace kinds {
constexpr const char* prepare = "job-file-prepare"; // making -> standing
constexpr const char* move = "job-file-move";       // {work} -> standing
constexpr const char* clean = "job-file-clean";     // {work} -> standing
constexpr const char* abandon = "job-file-abandon"; // {work}, at once: the steps not begun only clean
constexpr const char* forget = "job-file-forget";   // {work}: what the helper holds of it goes
constexpr const char* hand = "job-file-hand";       // reach, uid, gid -> {"1"} or {"0", why}
constexpr const char* remove = "job-file-remove";   // reach -> {"1" removed or not there}
constexpr const char* look = "job-file-look";       // reach -> {"1" there}
// An earlier run's file: reach, secure ("1": its reader must have been handed it), remove ("1": a file
// nobody was handed goes) -> {there, handed}.
constexpr const char* settle = "job-file-settle";
// What a helper that ended under a step may have left: reach (id unknown for a file whose making never
// answered), the most bytes it can hold -> {"1"} once it is gone or was never there.
constexpr const char* leftover = "job-file-leftover";
} // namespace kinds

} // namespace tavrel::folder_files
