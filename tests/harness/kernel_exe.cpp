// Prints the file that the kernel executes for this process, as seen from a
// child: an emulator hides its own file from the program it runs (its
// /proc/self/exe names the program), but not from another process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(parent) + "/exe";
    ssize_t got = readlink(link.c_str(), target, sizeof target - 1);
    if (got < 0) {
      perror(link.c_str());
      _exit(1);
    }
    target[got] = '\0';
    _exit(printf("%s\n", target) < 0 || fflush(stdout) != 0 ? 1 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    perror("waitpid");
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
