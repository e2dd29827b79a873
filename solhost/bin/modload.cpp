// solhost-modload (modload in a host): load a driver module into the host's kernel host.
//   modload FILE
// The kernel host probes and attaches instance 0 after the module's _init.
// SOLHOST_ROOT names the host's root for tests that run without a mount namespace.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "solhost/user/dev.h"

int main(int argc, char **argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "-p") == 0) first++;   // accepted: the path is taken as given
  if (argc - first != 1) {
    fprintf(stderr, "usage: modload FILE\n");
    return 2;
  }
  char full[PATH_MAX];
  if (!realpath(argv[first], full)) {
    fprintf(stderr, "can't load module: %s: %s\n", argv[first], strerror(errno));
    return 1;
  }
  std::string cmd = std::string("modload ") + full;
  char out[4096];
  int r = solhost_kernel_command(getenv("SOLHOST_ROOT"), cmd.c_str(), out, sizeof out);
  if (r < 0) {
    fprintf(stderr, "can't load module: no kernel host: %s\n", strerror(errno));
    return 1;
  }
  if (r != 0) {
    fprintf(stderr, "can't load module: %s\n", out);
    return 1;
  }
  return 0;
}
