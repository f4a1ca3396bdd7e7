// The child program of the process tests, built for each side:
//   args A B ...   prints each argument as [A] on its own line
//   exit N         exits with code N
//   echo           copies standard input to standard output, then writes
//                  "done" to standard error and exits with 3
//   wait           blocks until killed
//   cwd            prints the current folder
//   env NAME       prints the value of the environment variable NAME
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc < 2) return 100;
  if (std::strcmp(argv[1], "args") == 0) {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (std::strcmp(argv[1], "exit") == 0 && argc > 2) return std::atoi(argv[2]);
  if (std::strcmp(argv[1], "echo") == 0) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
      std::fwrite(buf, 1, n, stdout);
      std::fflush(stdout);
    }
    std::fputs("done", stderr);
    return 3;
  }
  if (std::strcmp(argv[1], "cwd") == 0) {
    char buf[1024] = {};
#ifdef _WIN32
    GetCurrentDirectoryA(sizeof buf, buf);
#else
    if (!getcwd(buf, sizeof buf)) buf[0] = 0;
#endif
    std::printf("%s", buf);
    return 0;
  }
  if (std::strcmp(argv[1], "env") == 0 && argc > 2) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v ? v : "<unset>");
    return 0;
  }
  if (std::strcmp(argv[1], "wait") == 0) {
    for (;;) {
#ifdef _WIN32
      Sleep(1000);
#else
      pause();
#endif
    }
  }
  return 101;
}
