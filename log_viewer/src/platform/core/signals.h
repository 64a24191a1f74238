// SIGPIPE for the program and for the programs it starts. The program writes to pipes and sockets whose reader
// may go away at any time (standard output piped into another program, a FIFO chosen as a save file); such a
// write must fail with EPIPE, not end the program. The programs it starts expect the usual default.
#pragma once

#include <spawn.h>

namespace signals {

// Ignores SIGPIPE in the whole process. A child made by fork() gets the default action back and SIGPIPE
// unblocked, so that what it executes behaves as it would when started from a shell. Safe to call more than once.
void ignore_broken_pipes();

// Makes a posix_spawn child start with SIGPIPE at its default action and no signal blocked, whatever this
// process ignores and the spawning thread blocks. Keeps the flags already set on `attr`.
void child_defaults(posix_spawnattr_t& attr);

}  // namespace signals
