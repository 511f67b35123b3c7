// The process heap: giving its free memory back to the system (HeapCompact of the process heap).
#pragma once

namespace winapi {

// Returns the heap's free pages to the system; what is in use stays where it is.
void heap_compact();

} // namespace winapi
