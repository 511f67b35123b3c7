// A mount namespace of the calling thread's own, for tests that mount over the system's files.
#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace tavrel_test {

// This thread's mounts become its own (the tests of a program share the machine's mount namespace);
// programs started from here inherit them. True once done.
inline bool own_mount_namespace() {
    static bool done = false;
    if (!done)
        done =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return done;
}

} // namespace tavrel_test
