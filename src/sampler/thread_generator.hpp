#pragma once

#include "sampler/mt19937.hpp"

namespace tarnwick {

// The calling thread's generator, seeded from the random device on its
// first use in this process. A forked child starts with copies of its
// parent's generators, so each is reseeded before its first draw after a
// fork.
Mt19937 &thread_generator();

// Called at the start of every sampling run, not per draw. Its first call
// sets up the handling of forks: the child counts as a new process (every
// generator reseeds), and the thread pool is wound down before the fork, so
// that the child starts a pool of its own on its own CPUs, as the parent
// does again at its next run. Without that, a child forked after the pool
// started finds workers that exist only in the parent, and samples on one
// thread. The pool cannot be wound down while another thread uses it (or
// holds a part of it, having once run parallel work): a child forked then
// still samples, correctly, on its calling thread alone.
void note_process();

} // namespace tarnwick
