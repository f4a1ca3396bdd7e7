// Child program for the launcher tests. Usage: qelchild MODE [ARGS...]
//   echo            copy standard input to standard output line by line
//   args            write each argument after MODE on its own line, as [arg]
//   exit CODE       exit with CODE
//   hang            sleep until killed
//   ignore-stdin    write "ready" and sleep until killed, never reading input
//   flood-stderr N  write N bytes to standard error, then "done" to standard output
//   crlf            write "x\r\n\r\ny\n"
//   uid FILE        write "uid gid HOME" to FILE
//   env NAME        write the value of NAME (or "<unset>")
//   stdin-eof CODE  read standard input to its end, then exit with CODE
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "echo") {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << line << std::endl;
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << "[" << argv[i] << "]\n";
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "hang" || mode == "ignore-stdin") {
    if (mode == "ignore-stdin") std::cout << "ready" << std::endl;
    for (;;) pause();
  }
  if (mode == "flood-stderr" && argc > 2) {
    long n = std::atol(argv[2]);
    std::string chunk(4096, 'e');
    while (n > 0) {
      long k = n < 4096 ? n : 4096;
      if (write(2, chunk.data(), static_cast<size_t>(k)) < 0) return 3;
      n -= k;
    }
    std::cout << "done" << std::endl;
    return 0;
  }
  if (mode == "crlf") {
    std::fputs("x\r\n\r\ny\n", stdout);
    return 0;
  }
  if (mode == "uid" && argc > 2) {
    FILE* f = std::fopen(argv[2], "w");
    if (!f) return 4;
    const char* home = std::getenv("HOME");
    std::fprintf(f, "%u %u %s\n", getuid(), getgid(), home ? home : "");
    std::fclose(f);
    return 0;
  }
  if (mode == "env" && argc > 2) {
    const char* v = std::getenv(argv[2]);
    std::cout << (v ? v : "<unset>") << std::endl;
    return 0;
  }
  if (mode == "stdin-eof" && argc > 2) {
    char buf[256];
    while (read(0, buf, sizeof(buf)) > 0) {
    }
    return std::atoi(argv[2]);
  }
  return 2;
}
