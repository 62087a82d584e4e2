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

int main(int argc, char* argv[]) {
  open_client_log();
  if (argc < 3) {
    client_log(MSG_ERR, "Insufficient number of arguments, need sender recipient [recipient...]");
    return EX_TEMPFAIL;
  }
  umask(SPOOL_UMASK);
  Text spool_dir = make_spool_dir(argv[0]);
  if (spool_dir == nullptr) return EX_TEMPFAIL;
  Text a_tmp_file = name_spool_file(spool_dir.get());
  if (a_tmp_file == nullptr) return EX_TEMPFAIL;
  if (!spool_message(a_tmp_file.get())) {
    remove_spool(-1, a_tmp_file.get(), spool_dir.get());
    return EX_TEMPFAIL;
  }
  int fdin = reopen_spool_file(a_tmp_file.get());

  char status[STATUS_BUFFER_SIZE];
  int marker = -1;
  int code = EX_TEMPFAIL;
  if (converse(spool_dir.get(), argc, argv, status, &marker)) {
    code = status_result_code(status);
    client_log(MSG_INFO, "retval is %d", code);
    if (code == DROP_STATUS && marker >= 0) {
      client_log(MSG_INFO, "DROP mail");
      code = 0;
    } else if (code == 0 && marker >= 0) {
      code = hand_off(fdin, argv, marker);
    }
  }

  remove_spool(fdin, a_tmp_file.get(), spool_dir.get());
  return code;
}
