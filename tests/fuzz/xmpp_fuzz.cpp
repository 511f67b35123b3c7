// The XMPP stream of the Cloud Print push channel: the stanza parser over Expat with its size and
// depth bounds, fed in chunks, and the look-ups a push message goes through.
#include "fuzz_support.h"
#include "gcp_push.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"

#include <strophe.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// What the handler reads of a push: the data text under push:push, base64-decoded.
void read_push(xmpp_ctx_t* context, xmpp_stanza_t* stanza) {
    char* text = nullptr;
    std::size_t length = 0;
    if (xmpp_stanza_to_text(stanza, &text, &length) == 0 && text != nullptr)
        xmpp_free(context, text);
    xmpp_stanza_t* push = xmpp_stanza_get_child_by_name(stanza, "push:push");
    if (push == nullptr)
        return;
    xmpp_stanza_get_attribute(push, "channel");
    xmpp_stanza_t* data = xmpp_stanza_get_child_by_name(push, "push:data");
    if (data == nullptr)
        return;
    char* body = xmpp_stanza_get_text(data);
    if (body == nullptr)
        return;
    rivlet::base64::decode(body);
    xmpp_free(context, body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static xmpp_ctx_t* context = [] {
        rivlet::log::set_level(0);
        xmpp_initialize();
        return xmpp_ctx_new(nullptr, nullptr);
    }();
    stanza_parser parser(context, [](xmpp_stanza_t* stanza) { read_push(context, stanza); });
    if (!parser.reset())
        return 0;
    for (const std::string& piece : tavrel_fuzz::chunks(data, size)) {
        if (!parser.feed(piece.data(), piece.size()))
            break;
    }
    return 0;
}
