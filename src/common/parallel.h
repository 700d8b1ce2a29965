// Worker threads for the hashing of mining and chain checks.
#pragma once

#include <functional>

namespace brv {

// BRV_THREADS when it holds a whole number from 1 to 1024, otherwise every core of the machine.
unsigned WorkerThreads();

// Calls fn(0), ..., fn(n - 1) at once, fn(0) on the calling thread and the others each on a
// thread of its own, and returns when all have returned. An exception thrown by any call is
// rethrown here (the first one caught).
void RunOnThreads(unsigned n, const std::function<void(unsigned)>& fn);

}  // namespace brv
