// The hand-off to a local delivery agent named on the command line after "--".
#pragma once

/// Runs the agent after argv[marker] ("--") with `fdin` as its standard input:
/// copies the agent path into *path_copy (owned by the caller until exit), puts
/// its last component in place of argv[marker + 1] and calls run_lda. Returns
/// the agent's status, or 75 when there is no agent path or any step fails.
int hand_off(int fdin, char* argv[], int marker, char** path_copy);

/// Forks, makes `fd` the child's standard input and executes `path` with
/// `argv`; waits for the child. Returns its exit status when it exited, else
/// 75; every failure is logged, the child's included.
int run_lda(int fd, const char* path, char* const argv[]);
