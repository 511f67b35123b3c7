// Printer discovery in the daemon: one discovery task at a time, with the requests that arrive
// meanwhile waiting in a queue, merged per interactive flag.
#include "daemon.h"

#include <cstdio>

void daemon_impl::discover_printers(std::int32_t type, bool interactive,
                                    std::function<void(int)> completion) {
    if (discovering) {
        // One later run of the types together answers every request that waits, in its turn.
        for (discovery_request& waiting : discovery_queue) {
            if (std::get<1>(waiting) != interactive)
                continue;
            std::get<0>(waiting) |= type;
            std::function<void(int)> earlier = std::move(std::get<2>(waiting));
            std::get<2>(waiting) = [earlier = std::move(earlier),
                                    completion = std::move(completion)](int status) {
                if (earlier)
                    earlier(status);
                if (completion)
                    completion(status);
            };
            return;
        }
        discovery_queue.emplace_back(type, interactive, std::move(completion));
        return;
    }
    discovering = true;
    std::fputs("about to call discover printers\n", stderr);
    const rivlet::smart_ref<daemon_impl> self(this);
    exec({"--discover-printers", std::to_string(type)}, "", "", interactive,
         [self, completion = std::move(completion)](int status) {
             self->discovery_ended(completion, status);
         });
}

void daemon_impl::discovery_ended(const std::function<void(int)>& completion, int status) {
    std::fputs("discover printers finished\n", stderr);
    if (completion)
        completion(status);
    discovering = false;
    if (discovery_queue.empty())
        return;
    discovery_request next = std::move(discovery_queue.front());
    discovery_queue.pop_front();
    discover_printers(std::get<0>(next), std::get<1>(next), std::move(std::get<2>(next)));
}
