// The hand-off to a local delivery agent named on the command line after
// LOCAL_DELIVERY_MARKER.
#pragma once

#include <sys/types.h>

#include "command_line.h"
#include "status.h"

/// Gives SIGCHLD its default action, so that the agent's end can be waited
/// for even when the caller had it ignored. False after logging.
[[nodiscard]] bool restore_child_signal();

/// The run's result for the daemon's result `code`: `code` itself without
/// an agent on `line`; with one, DROP_STATUS drops the message (0) and 0 runs
/// the agent through hand_off (its status).
int hand_off_or_drop(int code, const CommandLine& line, int fdin, mode_t agent_umask);

/// Runs the agent `agent` (its path, then its arguments, null-terminated)
/// with `fdin` as its standard input and `agent_umask` as its file-creation
/// mask, through run_lda under the last component of its path. Returns the
/// agent's status, or EX_TEMPFAIL after logging when there is no agent path
/// or its argument vector can't be allocated.
int hand_off(int fdin, char* const agent[], mode_t agent_umask);

/// Forks, makes `fd` the child's standard input and `agent_umask` its
/// file-creation mask, and executes `path` with `argv`; waits for the child.
/// Returns its exit status when it exited, else EX_TEMPFAIL; every failure is
/// logged, the child's included (a child that can't run the agent exits with
/// EX_TEMPFAIL).
int run_lda(int fd, const char* path, char* const argv[], mode_t agent_umask);
