// A tool for the tests of Tool: reports what it was given, or misbehaves on request.
//   tool_probe report        descriptors, environment, group and standard input
//   tool_probe ignore-term F writes its pid to F, ignores SIGTERM and waits for ever
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "report") == 0) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 10;
    std::printf("fds:");
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
      std::printf(" %s", e->d_name);
    }
    closedir(dir);
    std::printf("\n");
    for (char** v = environ; *v != nullptr; ++v) std::printf("env: %s\n", *v);
    std::printf("own group: %s\n", getpgrp() == getpid() ? "yes" : "no");
    char target[256] = {};
    if (readlink("/proc/self/fd/0", target, sizeof target - 1) < 0) return 11;
    std::printf("stdin: %s\n", target);
    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    std::printf("SIGPIPE: %s\n", pipe.sa_handler == SIG_DFL ? "default" : "changed");
    std::fprintf(stderr, "to stderr\n");
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "ignore-term") == 0) {
    signal(SIGTERM, SIG_IGN);
    FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr) return 12;
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
    for (;;) pause();
  }
  return 2;
}
