// solhost-modunload (modunload in a host): unload a driver module from the host's kernel host.
//   modunload -i ID | modunload NAME
// Refused while the module's device is open or a call is in flight.
// SOLHOST_ROOT names the host's root for tests that run without a mount namespace.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "solhost/user/dev.h"

int main(int argc, char **argv) {
  std::string which;
  if (argc == 3 && strcmp(argv[1], "-i") == 0)
    which = argv[2];
  else if (argc == 2 && argv[1][0] != '-')
    which = argv[1];
  else {
    fprintf(stderr, "usage: modunload -i ID | modunload NAME\n");
    return 2;
  }
  char out[4096];
  int r = solhost_kernel_command(getenv("SOLHOST_ROOT"), ("modunload " + which).c_str(), out, sizeof out);
  if (r < 0) {
    fprintf(stderr, "can't unload the module: no kernel host: %s\n", strerror(errno));
    return 1;
  }
  if (r != 0) {
    fprintf(stderr, "can't unload the module: %s: %s\n", out, strerror(r > 0 ? r : EINVAL));
    return 1;
  }
  return 0;
}
