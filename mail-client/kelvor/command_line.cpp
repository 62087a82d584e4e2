/*
 * Splits kelvor's argv once into sender, recipients and agent, every field pointing into argv
 * rather than holding a copy.
 */
#include "command_line.h"

#include <cstring>

#include "log.h"
#include "status.h"

bool split_command_line(int argc, char* const argv[], CommandLine* line) {
  *line = CommandLine{};
  if (argc < 3) {
    client_log(MSG_ERR, "Insufficient number of arguments, need sender recipient [recipient...]");
    return false;
  }
  line->sender = argv[1];
  line->recipients = argv + 2;
  int i = 2;
  while (i < argc && strcmp(argv[i], LOCAL_DELIVERY_MARKER) != 0) ++i;
  // Without the marker i equals argc, so every argument after the sender is a recipient and agent
  // stays null.
  line->recipient_count = i - 2;
  if (i < argc) line->agent = argv + i + 1;
  return true;
}
