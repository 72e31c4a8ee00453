#include "host/server/host.hpp"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  // A parent that ignored SIGCHLD would pass that on, and the children this
  // host starts and reaps would be reaped by the kernel instead.
  std::signal(SIGCHLD, SIG_DFL);
  std::vector<std::string> args(argv + 1, argv + argc);
  corvane::host::Options options;
  std::string error;
  if (!corvane::host::parseOptions(args, options, error)) {
    std::fprintf(stderr, "corvane_host: %s\n", error.c_str());
    std::fprintf(stderr,
                 "usage: corvane_host [--listen ADDR] [--port N] [--cert FILE --key FILE]\n"
                 "                    [--allow-input] [--allow-clipboard] [--allow-audio] [--lifetime SECONDS]\n"
                 "                    [--quality quality|balanced|performance] [--agent PATH] [--gate PATH]\n");
    return 2;
  }
  return corvane::host::runHost(options);
}
