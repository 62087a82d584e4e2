// lumo-apache: reports an Apache web server's total access count, times a
// multiplier, read from its status page.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "report.h"
#include "status_answer.h"

namespace {

constexpr char USAGE[] = "Usage: lumo-apache <machine name> [-p port] [-m multiplier] [-s status-directory] -q\n";
constexpr int DEFAULT_PORT = 80;
// Status page path requested when -s is not given.
constexpr char DEFAULT_STATUS_PAGE[] = "server-status";

// Reports the failed call through perror and ends with the failure status.
[[noreturn]] void fail(const char* call) {
  perror(call);
  probe_exit(PROBE_EXIT_FAILURE);
}

// Writes report line 2, or ends the process when the server can't be asked.
void fetch_access_count(const char* machine, int port, const char* page, int multiplier, bool quiet) {
  const hostent* host = gethostbyname(machine);
  // Only IPv4 answers are used, and only their first address. With -q, an unresolvable machine
  // reports 0 instead of failing.
  if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) {
    if (quiet) {
      fputs("0\n", stdout);
      return;
    }
    fprintf(stderr, "Cannot resolve %s\n", machine);
    probe_exit(PROBE_EXIT_FAILURE);
  }
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&address.sin_addr, host->h_addr_list[0], sizeof address.sin_addr);

  status_answer answer{};
  // The request is built in the answer's own buffer, which is cleared after sending and reused for
  // the reply.
  std::size_t length = answer_format_request(&answer, page);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
  if (send(fd, answer.text, length + 1, MSG_NOSIGNAL) < 0) fail("write");

  answer_clear(&answer);
  char chunk[ANSWER_CHUNK_SIZE];
  while (true) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    // Reading stops at end of stream, on a read error, or when answer_append refuses more.
    if (got <= 0 || !answer_append(&answer, chunk, static_cast<std::size_t>(got))) break;
  }

  // The product is 32-bit unsigned, so it wraps modulo 2^32.
  uint32_t count = answer_access_count(answer) * static_cast<uint32_t>(multiplier);
  printf("%lu\n", static_cast<unsigned long>(count));
  if (close(fd) != 0) perror("close");
}

}  // namespace

int main(int argc, char** argv) {
  int port = DEFAULT_PORT;
  int multiplier = 1;
  const char* page = DEFAULT_STATUS_PAGE;
  bool quiet = false;
  int option;
  // By default GNU getopt moves plain words after the options, so the machine name may come before
  // or after them.
  while ((option = getopt(argc, argv, "qp:m:s:")) != -1) {
    switch (option) {
      case 'p': port = probe_parse_int(optarg); break;
      case 'm': multiplier = probe_parse_int(optarg); break;
      case 's': page = optarg; break;
      case 'q': quiet = true; break;
      default: fputs(USAGE, stderr); return PROBE_EXIT_FAILURE;
    }
  }
  if (optind >= argc) {
    fputs(USAGE, stderr);
    return PROBE_EXIT_FAILURE;
  }

  fputs("0\n", stdout);
  fetch_access_count(argv[optind], port, page, multiplier, quiet);
  probe_print_uptime_line();
  probe_print_hostname();
  return probe_finish(PROBE_EXIT_OK);
}
