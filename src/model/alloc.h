// Allocation that never fails: exhausted memory ends the process.
//
// Every allocation in the server either succeeds or ends the process with exit
// status 1 after a message in the diagnostic log; no caller checks for failure.
// install_memory_handler() makes operator new (and so every std::string, vector and
// unique_ptr) behave this way.
#pragma once

namespace quarvel {

// Installs the process's new-handler with std::set_new_handler. Start-up calls it
// before anything else allocates. When operator new finds no memory the handler logs
// "malloc of %d bytes failed\n" at LOG_ANY and ends the process with exit status 1.
// (A new-handler is not told the size that was asked for, so the message gives 0.)
void install_memory_handler();

}  // namespace quarvel
