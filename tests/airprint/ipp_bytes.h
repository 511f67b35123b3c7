// IPP messages to bytes and back, as libcups writes and reads them, for the tests that build requests
// or read answers.
#pragma once

#include <cups/ipp.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace tavrel_test {

// The bytes of a message as libcups writes it; empty when it cannot.
inline std::string serialised(ipp_t* message) {
    std::string bytes;
    ippSetState(message, IPP_STATE_IDLE);
    ipp_state_t state;
    do {
        state = ippWriteIO(
            &bytes,
            [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
                static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
                return static_cast<ssize_t>(length);
            },
            1, nullptr, message);
    } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
    return state == IPP_STATE_DATA ? bytes : std::string();
}

// The message libcups reads from bytes; null when it cannot.
inline ipp_t* parsed(const std::string& bytes) {
    struct cursor {
        const std::string& bytes;
        std::size_t at = 0;
    } reader{bytes};
    ipp_t* message = ippNew();
    ipp_state_t state;
    do {
        state = ippReadIO(
            &reader,
            [](void* context, ipp_uchar_t* data, size_t wanted) -> ssize_t {
                auto* from = static_cast<cursor*>(context);
                const std::size_t count = std::min(wanted, from->bytes.size() - from->at);
                std::copy_n(from->bytes.data() + from->at, count, data);
                from->at += count;
                return static_cast<ssize_t>(count);
            },
            1, nullptr, message);
    } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
    if (state == IPP_STATE_DATA)
        return message;
    ippDelete(message);
    return nullptr;
}

// A Print-Job request of a PDF document to the printer uri, as a client sends it: the message, then the
// document; no job name when job_name is empty. Empty when libcups cannot write the message.
inline std::string print_job_request(const std::string& printer_uri, const std::string& user,
                                     const std::string& job_name, const std::string& document) {
    ipp_t* message = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
    if (!job_name.empty())
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name.c_str());
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    const std::string bytes = serialised(message);
    ippDelete(message);
    return bytes.empty() ? bytes : bytes + document;
}

} // namespace tavrel_test
