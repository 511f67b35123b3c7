// Registry change notifications: a key is a folder (registry.h), watched with inotify by a thread
// that signals the caller's event once, on the first change the filter names.
//
// The user's network printer connections, which Windows keeps in the key Printers\Connections of
// HKEY_USERS\<sid>, are on Linux the remote destinations of that user's CUPS client configuration: the
// "Dest"/"Default" lines naming printer@server in ~/.cups/lpoptions and the server of
// ~/.cups/client.conf. The key to watch for them is the folder ~/.cups (printer_connections_folder);
// CUPS rewrites lpoptions in place, which REG_NOTIFY_CHANGE_LAST_SET reports.
#pragma once

#include "winapi/errors.h"
#include "winapi/registry.h"

#include <cstdint>
#include <string>

namespace winapi {

constexpr std::uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr std::uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr std::uint32_t REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// RegNotifyChangeKeyValue, asynchronous: the event (an eventfd, or any descriptor that a write of eight
// bytes signals) is signalled once when, below the key (and in all its subkeys with watch_subtree),
// REG_NOTIFY_CHANGE_NAME: a subkey is added, deleted or renamed; REG_NOTIFY_CHANGE_LAST_SET: a value
// is written or deleted. Deleting the key itself signals too. The watch is in place when the call
// returns. A synchronous request is ERROR_INVALID_PARAMETER; so is a filter with neither bit.
error_code reg_notify_change_key_value(const registry_key& key, bool watch_subtree, std::uint32_t filter,
                                       int event, bool asynchronous);

// RegCloseKey for what is watched: ends the notifications still pending on the key's folder, so that
// their events are never signalled afterwards, and clears the key.
void reg_close_key(registry_key& key);

// The folder that holds a user's CUPS client configuration, given the user's home folder.
std::string printer_connections_folder(const std::string& home);

// RegOpenKey of HKEY_USERS\<sid>\Printers\Connections: the printer connections folder of the account
// the SID names. ERROR_INVALID_SID for a text that is no SID of this system (token.h), ERROR_NONE_MAPPED
// for a SID without account, ERROR_FILE_NOT_FOUND while the folder does not exist.
error_code open_printer_connections_key(const std::string& sid, registry_key& key);

// Where open_printer_connections_key finds home folders: the password database, or, while a folder is
// set here, <folder>/<account name>. Empty restores the password database.
void set_home_folders_root(const std::string& folder);

} // namespace winapi
