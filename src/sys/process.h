// What a process that holds a secret does for itself: keep it out of the
// process list and out of crash dumps; and what a long-running server does
// after a burst: give freed memory back.
#pragma once

#include <cstddef>

namespace corvale::sys {

// Turns off core dumps of this process and keeps other processes of the same
// user from reading its memory (Linux: not dumpable, core size limit 0).
// Nothing to do on Windows, which writes no dump unless asked.
void DisableCoreDumps();

// Overwrites len bytes of a program argument from offset `from` with a short
// placeholder, in the argument memory the process list shows (argv[i], not a
// copy). The rest of the argument moves up behind the placeholder. The text
// must have been copied out before.
void HideArgument(char* arg, std::size_t from, std::size_t len);

// Hands memory that was freed back to the system where the allocator keeps
// it otherwise (glibc); a no-op elsewhere.
void ReturnFreeMemory();

// For a process that forwards bulk data: keeps the allocator from handing
// freed data buffers (64 KiB chunks, batches of a few hundred KiB) back to the
// system on every free, which costs a page fault per 4 KiB when they are
// allocated again. What it keeps is bounded; ReturnFreeMemory still gives it
// back. glibc only; a no-op elsewhere.
void KeepDataBuffers();

}  // namespace corvale::sys
