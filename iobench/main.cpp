/*
 * Hands the arguments to iobench_main and returns its exit status.
 */
#include "iobench/iobench.h"

int main(int argc, char **argv) { return iobench_main(argc, argv); }
