// SP requests as the controller receives them: the header's and the body's translation,
// then the dump. The first input byte picks the request kind, the rest is the datagram.
// Translating is its own inverse (byteOrder is never swapped, so the second pass sees the
// same order), which checks that every field is swapped whole and within what arrived.
#include "fuzz/fuzzsupport.h"
#include "runtime/core/lansup.h"
#include "runtime/core/spsup.h"

namespace {

void (*const g_trans[])(void *, int) = {SPSUP_TransLanGetVolume, SPSUP_TransLanGetInitialMap,
                                        SPSUP_TransLanGetExtendedMap, SPSUP_TransLanSetSize,
                                        SPSUP_TransLanClose};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1)
        return 0;
    auto trans = g_trans[data[0] % (sizeof g_trans / sizeof g_trans[0])];
    fuzz::Copy d(data + 1, size - 1);
    int len = d.len();
    for (int pass = 0; pass < 2; ++pass) {
        LANSUP_TransLanHeader(d.data(), len);
        trans(d.data(), len);
        if (pass == 0)
            SPSUP_DumpMessage(d.data(), len);
    }
    if (!d.same(data + 1))
        fuzz::broken("a request translated twice differs from what arrived");
    return 0;
}
