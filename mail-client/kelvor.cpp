// kelvor: spools a message, has the local content-scanner daemon judge it and
// turns the verdict into an exit status, optionally running a local delivery
// agent. Writes nothing on its standard streams; every diagnostic goes to the
// system log.
#include <sys/stat.h>

#include "kelvor/command_line.h"
#include "kelvor/daemon.h"
#include "kelvor/lda.h"
#include "kelvor/log.h"
#include "kelvor/spool.h"
#include "kelvor/status.h"

// Postfix's pipe treats a run past its time limit as a permanent failure, so
// the daemon's whole conversation must end well within it.
constexpr int DAEMON_TIMEOUT = KELVOR_DAEMON_TIMEOUT;

int main(int argc, char* argv[]) {
  open_client_log();
  CommandLine line;
  if (!split_command_line(argc, argv, &line)) return EX_TEMPFAIL;
  if (!restore_child_signal()) return EX_TEMPFAIL;
  mode_t caller_umask = umask(SPOOL_UMASK);

  Spool spool;
  if (!make_spool(argv[0], &spool)) return EX_TEMPFAIL;
  int code = converse(spool.dir.get(), line, DAEMON_TIMEOUT);
  code = hand_off_or_drop(code, line, spool.fdin, caller_umask);
  remove_spool(&spool);
  return code;
}
