// The service's own looks at the spooler jobs of silent print tasks, off the run loop: a spooler that
// does not answer may hold a look for long. A few worker threads run them, however many jobs there are;
// the others wait their turn.
#pragma once

#include "winapi/errors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrel::spooler_looks {

// Looks under way at once.
constexpr unsigned worker_threads = 2;

using answer = std::function<void(winapi::error_code error, std::uint32_t status)>;

// Asks the spooler for the Status of job native_id of the printer named printer on a worker thread,
// once one is free (in the order asked); done gets the error and the Status on the run-loop thread,
// always after this call has returned. The callers ask one look at a time per job.
void look(const std::string& printer, std::uint32_t native_id, answer done);

// Looks under way, and looks waiting for a worker.
std::size_t running();
std::size_t waiting();

} // namespace tavrel::spooler_looks
