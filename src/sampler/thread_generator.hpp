#pragma once

#include "sampler/mt19937.hpp"

namespace tarnwick {

// The calling thread's generator, seeded from the random device on its
// first use in this process. A forked child starts with copies of its
// parent's generators, so each is reseeded before its first draw after a
// fork has been noticed (note_process).
Mt19937 &thread_generator();

// Notices a new process (a fork) by its id; called once per sampling run,
// not per draw.
void note_process();

} // namespace tarnwick
