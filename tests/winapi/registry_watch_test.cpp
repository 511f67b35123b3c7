// Registry change notifications: which changes signal the caller's event, once, and none after the
// key is closed.
#include "winapi/registry_watch.h"
#include "winapi/token.h"

#include "support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Bounds the wait for a change that must signal, so a missing signal fails the case instead of
// hanging.
constexpr int guard_timeout_ms = 20000;
// How long a change that must not signal is given to show that it does not.
constexpr int quiet_ms = 100;

class WinapiRegistryWatch : public ::testing::Test {
protected:
    // Creates the watched key and one child. The loop in the first test calls this again after
    // each case has removed the whole tree.
    void SetUp() override {
        ASSERT_EQ(
            winapi::reg_create_key(winapi::registry_root::users, "S-1-5-21\\Printers\\Connections", key),
            winapi::ERROR_SUCCESS);
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::users,
                                         "S-1-5-21\\Printers\\Connections\\child", child),
                  winapi::ERROR_SUCCESS);
    }
    // Closing key ends any request still pending on it before its event descriptor is closed.
    void TearDown() override {
        winapi::reg_close_key(key);
        ::close(event);
    }

    // True only when the event became readable within the timeout and held exactly one signal.
    // Reading an eventfd returns its count and resets it to zero, so two signals written before
    // the read give 2 and fail.
    bool signalled(int timeout_ms) {
        pollfd waiter{event, POLLIN, 0};
        if (::poll(&waiter, 1, timeout_ms) != 1)
            return false;
        eventfd_t count = 0;
        ::eventfd_read(event, &count);
        return count == 1;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    winapi::registry_key key;
    winapi::registry_key child;
    // Non-blocking and created with the fixture, so signalled never waits past its poll.
    int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

TEST_F(WinapiRegistryWatch, ChangesNamedByTheFilterSignalOnce) {
    // One change applied after a request: the filter and subtree flag passed with the request, and
    // whether the caller's event must then be signalled.
    struct watch_case {
        const char* what;
        std::uint32_t filter;
        bool subtree;
        std::function<void(const winapi::registry_key& key, const winapi::registry_key& child)> change;
        bool signals;
    };
    // Builds a change that creates the given subkey through the API under the users root.
    const auto create_subkey = [](const char* subkey) {
        return [subkey](const winapi::registry_key&, const winapi::registry_key&) {
            winapi::registry_key created;
            winapi::reg_create_key(winapi::registry_root::users, subkey, created);
        };
    };
    // The NAME cases cover subkeys at two depths with and without subtree, a removed child, a
    // deleted key, and a value write that must stay silent. The LAST_SET cases cover a write
    // through the API and a file changed directly.
    const std::vector<watch_case> cases = {
        {"subkey added deep in the subtree", winapi::REG_NOTIFY_CHANGE_NAME, true,
         create_subkey("S-1-5-21\\Printers\\Connections\\child\\,,server,printer"), true},
        {"subkey added below a child without the subtree", winapi::REG_NOTIFY_CHANGE_NAME, false,
         create_subkey("S-1-5-21\\Printers\\Connections\\child\\,,server,printer"), false},
        {"subkey added directly", winapi::REG_NOTIFY_CHANGE_NAME, false,
         create_subkey("S-1-5-21\\Printers\\Connections\\,,server,printer"), true},
        {"subkey removed", winapi::REG_NOTIFY_CHANGE_NAME, false,
         [](const winapi::registry_key&, const winapi::registry_key& child) {
             // The child is removed straight through the filesystem, not the API, so the watch
             // must notice changes made from outside. The child holds no values, so its folder is
             // empty and remove succeeds.
             std::filesystem::remove(child.folder);
         },
         true},
        {"value written, names watched", winapi::REG_NOTIFY_CHANGE_NAME, true,
         [](const winapi::registry_key& key, const winapi::registry_key&) {
             winapi::reg_set_dword(key, "Provider", 1);
         },
         false},
        {"value written, values watched", winapi::REG_NOTIFY_CHANGE_LAST_SET, false,
         [](const winapi::registry_key& key, const winapi::registry_key&) {
             winapi::reg_set_dword(key, "Provider", 1);
         },
         true},
        {"file rewritten in place", winapi::REG_NOTIFY_CHANGE_LAST_SET, false,
         [](const winapi::registry_key& key, const winapi::registry_key&) {
             // Writes a file into the key's folder from outside the API; for a LAST_SET watch this
             // counts as a value written.
             std::ofstream(key.folder + "/lpoptions") << "Dest printer@server\n";
         },
         true},
        {"key deleted", winapi::REG_NOTIFY_CHANGE_NAME, false,
         [](const winapi::registry_key& key, const winapi::registry_key&) {
             // Deleting the watched key itself signals a NAME watch.
             std::filesystem::remove_all(key.folder);
         },
         true},
    };
    for (const watch_case& entry : cases) {
        SCOPED_TRACE(entry.what);
        // The previous case removed the Registry folder, so the keys are made again before each
        // request.
        SetUp();
        // A fresh event per case: a request of the case before may still signal its own.
        ::close(event);
        event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_EQ(winapi::reg_notify_change_key_value(key, entry.subtree, entry.filter, event, true),
                  winapi::ERROR_SUCCESS);
        entry.change(key, child);
        // A change that must signal may take up to the guard. A change that must not is given
        // quiet_ms to show it stays silent.
        EXPECT_EQ(signalled(entry.signals ? guard_timeout_ms : quiet_ms), entry.signals);
        // One request, one signal: later changes wait for the next request.
        winapi::reg_set_dword(key, "Later", 1);
        // The value write matches LAST_SET and the new direct subkey matches NAME. So whichever
        // filter the case used, a request still armed would fire here.
        winapi::registry_key later;
        winapi::reg_create_key(winapi::registry_root::users, "S-1-5-21\\Printers\\Connections\\later", later);
        // Only a case that signalled has spent its request. A silent case's request can still fire
        // on these later changes, so its event is not checked again.
        if (entry.signals) {
            EXPECT_FALSE(signalled(quiet_ms));
        }
        // Closing ends the request, and removing the tree leaves the next SetUp a fresh one.
        winapi::reg_close_key(key);
        std::filesystem::remove_all(folder / "Registry");
    }
}

TEST_F(WinapiRegistryWatch, ClosingTheKeyEndsThePendingRequest) {
    ASSERT_EQ(winapi::reg_notify_change_key_value(key, true, winapi::REG_NOTIFY_CHANGE_NAME, event, true),
              winapi::ERROR_SUCCESS);
    // same is a copy of the handle, and closing it clears its folder. The request made through key
    // must end too, since the new subkey below would otherwise signal.
    winapi::registry_key same = key;
    winapi::reg_close_key(same);
    EXPECT_TRUE(same.folder.empty());
    winapi::registry_key created;
    winapi::reg_create_key(winapi::registry_root::users, "S-1-5-21\\Printers\\Connections\\new", created);
    EXPECT_FALSE(signalled(quiet_ms));
}

TEST_F(WinapiRegistryWatch, RequestsTheWatchCannotServeAreRefused) {
    // Only asynchronous requests are served, so false as the last argument is refused.
    EXPECT_EQ(winapi::reg_notify_change_key_value(key, false, winapi::REG_NOTIFY_CHANGE_NAME, event, false),
              winapi::ERROR_INVALID_PARAMETER);
    // A filter value outside what the watch serves is refused as well.
    EXPECT_EQ(winapi::reg_notify_change_key_value(key, false, 0x2, event, true),
              winapi::ERROR_INVALID_PARAMETER);
    // A handle built straight from a folder that does not exist fails the request with not found.
    winapi::registry_key missing{folder / "Registry/HKEY_USERS/none"};
    EXPECT_EQ(
        winapi::reg_notify_change_key_value(missing, false, winapi::REG_NOTIFY_CHANGE_NAME, event, true),
        winapi::ERROR_FILE_NOT_FOUND);
    // The printer connections key maps to the .cups folder under a home folder.
    EXPECT_EQ(winapi::printer_connections_folder("/home/ann"), "/home/ann/.cups");
}

TEST_F(WinapiRegistryWatch, TheConnectionsKeyIsTheCupsFolderOfTheAccountTheSidNames) {
    winapi::token own;
    ASSERT_EQ(winapi::open_process_token(own), winapi::ERROR_SUCCESS);
    // Home folders are looked up under this root, so the account's home lies inside the test
    // folder. The root is reset to empty at the end.
    winapi::set_home_folders_root(folder / "home");
    winapi::registry_key connections;
    // Until the user's client configuration exists there is nothing to open.
    EXPECT_EQ(winapi::open_printer_connections_key(own.sid, connections), winapi::ERROR_FILE_NOT_FOUND);
    std::filesystem::create_directories(folder / ("home/" + own.name + "/.cups"));
    ASSERT_EQ(winapi::open_printer_connections_key(own.sid, connections), winapi::ERROR_SUCCESS);
    // The key's folder is exactly the .cups folder of the account the SID maps to.
    EXPECT_EQ(connections.folder, folder / ("home/" + own.name + "/.cups"));

    // The SID never becomes part of the path, whatever it holds.
    for (const std::string& sid :
         std::vector<std::string>{"S-1-22-1-0", "..", "S-1-5-18/..", "S-1-22-1-1/../" + own.name, ""})
        EXPECT_EQ(winapi::open_printer_connections_key(sid, connections), winapi::ERROR_INVALID_SID) << sid;
    // A well-formed SID of no account (uids near the top are left unused).
    EXPECT_EQ(winapi::open_printer_connections_key("S-1-22-1-4294967290", connections),
              winapi::ERROR_NONE_MAPPED);
    winapi::set_home_folders_root("");
}

} // namespace
