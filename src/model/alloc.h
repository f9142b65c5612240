// Allocation that never fails: exhausted memory ends the process.
//
// Every allocation in the server either succeeds or ends the process with exit
// status 1 after a message in the diagnostic log; no caller checks for failure.
// install_memory_handler() makes operator new (and so every std::string, vector and
// unique_ptr) behave this way; the checked_* wrappers do the same for raw blocks.
#pragma once

#include <cstddef>

namespace quarvel {

// Installs the process's new-handler with std::set_new_handler. Start-up calls it
// before anything else allocates. When operator new finds no memory the handler logs
// "malloc of %d bytes failed\n" at LOG_ANY and ends the process with exit status 1.
// (A new-handler is not told the size that was asked for, so the message gives 0.)
void install_memory_handler();

// malloc that never returns null; on failure logs "malloc of %d bytes failed\n"
// (the size) and exits with status 1.
void* checked_malloc(size_t size);
// realloc that never returns null; a null block is allocated as by checked_malloc.
// On failure logs "realloc of %d bytes failed\n" (the new size) and exits with 1.
void* checked_realloc(void* block, size_t size);
// calloc that never returns null; on failure logs
// "calloc of %d elems of %d bytes failed\n" (count, size) and exits with 1.
void* checked_calloc(size_t count, size_t size);

}  // namespace quarvel
