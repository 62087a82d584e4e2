/*
 * Decides from the daemon's result code whether to drop the message or hand it to a local delivery
 * agent, and runs that agent. hand_off_or_drop makes the choice, hand_off builds the agent's
 * argument vector, and run_lda forks, execs it and waits for it. restore_child_signal should come
 * first, so that waitpid can collect the child.
 */
#include "lda.h"

#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Runs only in the forked child and never returns: either execv replaces the process, or the child
// exits with EX_TEMPFAIL after logging.
[[noreturn]] void run_child(int fd, const char* path, char* const argv[], mode_t agent_umask) {
  int got = dup2(fd, STDIN_FILENO);
  if (got < 0) {
    client_log(MSG_ERR, "dup2 %d failed: %s\n", fd, strerror(errno));
    exit(EX_TEMPFAIL);
  }
  if (got != STDIN_FILENO) {
    client_log(MSG_ERR, "dup2 %d error to stdin (got %d)\n", fd, got);
    exit(EX_TEMPFAIL);
  }
  // fd is closed only when it is not already standard input; otherwise the agent would lose its
  // input.
  if (fd != STDIN_FILENO) close(fd);
  umask(agent_umask);
  execv(path, argv);
  client_log(MSG_ERR, "Can't exec LDA '%s': %s\n", path, strerror(errno));
  exit(EX_TEMPFAIL);
}

}  // namespace

bool restore_child_signal() {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  if (sigemptyset(&action.sa_mask) != 0 || sigaction(SIGCHLD, &action, nullptr) != 0) {
    client_log(MSG_ERR, "failed to restore SIGCHLD: %s", strerror(errno));
    return false;
  }
  return true;
}

int hand_off_or_drop(int code, const CommandLine& line, int fdin, mode_t agent_umask) {
  if (line.agent == nullptr) return code;
  // DROP_STATUS is tested before the nonzero check, so with an agent a 99 turns into 0 instead of
  // being passed back.
  if (code == DROP_STATUS) {
    client_log(MSG_INFO, "DROP mail");
    return 0;
  }
  if (code != 0) return code;
  return hand_off(fdin, line.agent, agent_umask);
}

int hand_off(int fdin, char* const agent[], mode_t agent_umask) {
  if (agent[0] == nullptr) {
    client_log(MSG_ERR, "No LDA path after '%s'", LOCAL_DELIVERY_MARKER);
    return EX_TEMPFAIL;
  }
  size_t words = 1;
  while (agent[words] != nullptr) ++words;
  // For example, agent {"/usr/bin/lda", "-d", "x", null} gives words 3, so the vector holds 4
  // pointers.
  size_t vector_size = (words + 1) * sizeof(char*);
  size_t path_size = strlen(agent[0]) + 1;
  // One block holds the agent's own argument vector and a copy of its path,
  // which basename may cut in place; argv itself stays as it came.
  Text block(static_cast<char*>(malloc(vector_size + path_size)));
  if (block == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for temp dir name: %s", strerror(errno));
    return EX_TEMPFAIL;
  }
  char** vector = reinterpret_cast<char**>(block.get());
  char* path = block.get() + vector_size;
  memcpy(path, agent[0], path_size);
  vector[0] = basename(path);
  // Using i <= words also copies agent's terminating null into the vector.
  for (size_t i = 1; i <= words; ++i) vector[i] = agent[i];
  return run_lda(fdin, path, vector, agent_umask);
}

int run_lda(int fd, const char* path, char* const argv[], mode_t agent_umask) {
  client_log(MSG_INFO, "calling LDA: %s %s ...", path, argv[0]);
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    client_log(MSG_ERR, "Can't fork: %s", strerror(errno));
    return EX_TEMPFAIL;
  }
  if (child == 0) run_child(fd, path, argv, agent_umask);
  int status = 0;
  if (waitpid(child, &status, 0) < 0) {
    client_log(MSG_ERR, "Waiting for LDA child aborted: %s", strerror(errno));
    return EX_TEMPFAIL;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSTOPPED(status)) {
    client_log(MSG_ERR, "LDA child aborted, status: %d", status);
    return EX_TEMPFAIL;
  }
  client_log(MSG_ERR, "LDA child died, signal: %d", WTERMSIG(status));
  return EX_TEMPFAIL;
}
