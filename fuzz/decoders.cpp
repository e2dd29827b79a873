// Start-up of the decoder targets (not the request server's, which sets up a daemon): the
// dumps run at level SP into a sink that drops their text.
#include "fuzz/fuzzsupport.h"

namespace {
int g_level;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLog(&g_level);
    return 0;
}
