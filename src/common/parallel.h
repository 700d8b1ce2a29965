// Worker threads for the hashing of mining and chain checks.
#pragma once

#include <cstdint>
#include <functional>

namespace brv {

// BRV_THREADS when it holds a whole number from 1 to 1024, otherwise every core of the machine.
unsigned WorkerThreads();

// Threads worth starting for `items` independent pieces of work done `batch` at a time: one per
// two whole batches, at least one, at most WorkerThreads(). A thread that would do less costs
// more (its own memory, the cores' shared caches) than it saves.
unsigned ThreadsFor(uint64_t items, uint64_t batch);

// Calls fn(0), ..., fn(n - 1) at once, fn(0) on the calling thread and the others each on a
// thread of its own, and returns when all have returned. An exception thrown by any call is
// rethrown here (the first one caught).
void RunOnThreads(unsigned n, const std::function<void(unsigned)>& fn);

}  // namespace brv
