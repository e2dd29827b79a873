// corvanefs: the client daemon that serves the client driver's request items.
#include "clientd/cfs.h"

int main(int argc, char **argv)
{
    return CFS_Main(argc, argv);
}
