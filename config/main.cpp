// Corvaneconfig: the configuration tool of a client host.
#include "config/cfg.h"

int main(int argc, char **argv)
{
    return CFG_Main(argc, argv);
}
