// The record behind a printer handle, shared by the spooler and the device context: the queue, the
// CUPS server it lives on and the URI of its IPP requests.
#pragma once

#include "winapi/spooler.h"

#include <cups/cups.h>

#include <optional>
#include <string>

namespace winapi {

struct printer {
    std::string name;  // as opened: "queue" or, for a printer connection, "queue@server"
    std::string queue; // the queue's name on its server
    std::string uri;   // printer-uri of the IPP requests
    // The default server's connection, or one of the handle's own for a printer connection.
    http_t* http = CUPS_HTTP_DEFAULT;
    // The destination as the open found it: a device context on the handle describes it without asking
    // the server again.
    cups_dest_t* dest = nullptr;
    // The destination's defaults as DocumentProperties first read them, written under the open handles'
    // lock: a handle of the same name open meanwhile takes them from here.
    std::optional<devmode> defaults;
};

} // namespace winapi
