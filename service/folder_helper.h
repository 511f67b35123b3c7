// The process that makes the calls on printers' folders. A call on a share whose server took it and
// never answers hangs in the kernel where no signal ends it, and a process keeps every descriptor until
// its last thread ends: made by a process of its own, which holds none of the service's descriptors (its
// port, its database, its storage lock, its output), such a call holds that process alone. The helper is
// this program started afresh, holding its channel and its log's socket alone; one that ends (killed by
// an administrator or the kernel short of memory) is made again, at once the first time and ever less
// often while new ones keep ending. The service's stop still ends the service, which leaves a helper
// stuck in a call behind, and a new start, with a helper of its own, serves at once. The helper ends when
// the service's end of their channel closes (a call it still waits on ends it once answered).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrel::folder_helper {

// What a request asks and what its answer says: texts.
using fields = std::vector<std::string>;
// The work of a kind of request in the helper, given what was asked; what it returns is the answer.
using handler = std::function<fields(const fields& asked)>;

// What requests of kind do in the helper: run on their folder's worker (folder_workers.h), or, when
// immediate, as soon as they arrive, beside the folder's work and without an answer (they must not
// touch the folder). Registered during static initialisation, by the code that asks for them: the
// helper is the program started afresh, and serves the kinds registered before its main runs.
void handle(const std::string& kind, handler work, bool immediate = false);

// Whether the program was started as the helper: the first thing main asks, before anything else.
bool started_as_helper(int argc, char** argv);
// The helper's run: serves the service that started it and ends the program. Returns only when the
// program was not started by the service (its channel is not there), with the exit code of a refusal.
int run_helper();

// Starts the helper process: called first in the program, while it runs one thread and holds nothing of
// the service's. False when it could not start; the calls are then made by threads of this process (as
// in a program that never calls this, such as a test's).
bool start_process();

// Asks the helper for kind's work in folder, after the work that peer (empty: the service's own) asked
// there before; then gets the answer on a thread of its own, never inside this call. False, at once and
// with then never called, when it could not be asked: no helper serves now (from one's end until a new
// one has started, and after finish), or the request could not be sent. Once it returned true, then is
// called exactly once: with the work's answer, or with an empty answer when the work could not run, among
// them each call still waiting when the helper ends (answered as soon as its end is seen); only finish
// leaves calls unanswered.
bool call(const std::string& folder, const std::string& peer, const std::string& kind, fields asked,
          std::function<void(fields answer)> then);
// Sends an immediate request of kind; false when it could not be sent (no helper serves now).
bool tell(const std::string& kind, fields asked);

// How long the folder has kept silent with work asked there: since its last answer, or since it was
// asked when nothing else waited; 0 when nothing waits there (calls answered at a helper's end wait no
// more).
std::int64_t busy_for_ms(const std::string& folder);

// How long the helper has left a question unanswered that it answers at once beside any folder's work
// (asked every second while calls wait): a helper that is stopped or starved, not a folder that hangs.
// 0 when none waits.
std::int64_t silent_for_ms();

// Whether a helper that ended is still held by a call (not reaped yet): what that call makes in a folder
// may still appear.
bool ended_helpers_held();
// then is called (on a thread of the helpers' watch) each time no ended helper is left held while a new
// one serves.
void when_ended_helpers_gone(std::function<void()> then);

// Ends the talk with the helper at the end of the program (answers no longer come, no helper is made
// again), and reaps the helper unless a call still holds it. False when a thread of this process may
// still be in a folder's call (the helper could not start): the program must then end without waiting
// for its threads.
bool finish();

} // namespace tavrel::folder_helper
