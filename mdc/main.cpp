// corvaned: the metadata controller daemon.
#include "mdc/mdc.h"

int main(int argc, char **argv) { return MDC_Main(argc, argv); }
