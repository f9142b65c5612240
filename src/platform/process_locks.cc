// Definitions of the process-wide locks.
#include "platform/process_locks.h"

namespace quarvel {

// Defined in one translation unit so that they are constructed in this order.
Mutex active_threads_lock;
Mutex connections_lock;

}  // namespace quarvel
