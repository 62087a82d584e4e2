// kelvor: spools a message, has the local content-scanner daemon judge it and
// turns the verdict into an exit status, optionally running a local delivery
// agent. Writes nothing on its standard streams; every diagnostic goes to the
// system log.
#include <sys/stat.h>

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
  if (argc < 3) {
    client_log(MSG_ERR, "Insufficient number of arguments, need sender recipient [recipient...]");
    return EX_TEMPFAIL;
  }
  if (!restore_child_signal()) return EX_TEMPFAIL;
  mode_t caller_umask = umask(SPOOL_UMASK);
  int dir_fd = -1;
  Text spool_dir = make_spool_dir(argv[0], &dir_fd);
  if (spool_dir == nullptr) return EX_TEMPFAIL;
  Text a_tmp_file = name_spool_file(spool_dir.get());
  if (a_tmp_file == nullptr) return EX_TEMPFAIL;
  int fdin = -1;
  Spooled spooled = spool_message(dir_fd, a_tmp_file.get(), &fdin);
  if (spooled == Spooled::NOT_CREATED) return EX_TEMPFAIL;
  if (spooled == Spooled::NOT_COPIED) {
    remove_spool(-1, dir_fd, spool_dir.get());
    return EX_TEMPFAIL;
  }
  if (!open_spool_to_group(dir_fd)) {
    remove_spool(fdin, dir_fd, spool_dir.get());
    return EX_TEMPFAIL;
  }

  char status[STATUS_BUFFER_SIZE];
  size_t status_size = 0;
  int marker = -1;
  int code = EX_TEMPFAIL;
  if (recipients_sendable(argc, argv) &&
      converse(spool_dir.get(), argc, argv, DAEMON_TIMEOUT, status, &status_size, &marker)) {
    code = status_result_code(status, status_size);
    client_log(MSG_INFO, "retval is %d", code);
    if (code == DROP_STATUS && marker >= 0) {
      client_log(MSG_INFO, "DROP mail");
      code = 0;
    } else if (code == 0 && marker >= 0) {
      code = hand_off(fdin, argv, marker, caller_umask);
    }
  }

  remove_spool(fdin, dir_fd, spool_dir.get());
  return code;
}
