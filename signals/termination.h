// SIGTERM and SIGHUP for the tool as process 1, where the kernel would otherwise pass them over.
#pragma once

#include "base/error.h"

namespace tend {

// As process 1 (a container's init), the kernel delivers only the signals
// the process has a handler for: SIGTERM (what `docker stop` sends) and SIGHUP
// would do nothing. This gives each a handler that ends the tool at once with
// status 128 + the signal (143, 129), as a shell reports a process they
// ended; one that the tool was started ignoring stays ignored. As any other
// process it does nothing: there they keep their default action. Call once, from main,
// before any thread starts. Fails with the system error text.
Err endOnTerminationAsProcessOne();

}  // namespace tend
