// SP replies as a client receives them: the header's and the body's translation, the check
// of the embedded record, then the dump. The first input byte picks the reply kind, the rest
// is the datagram. A reply whose record the check accepts must hold every entry its count
// names, which is judged here again in 64-bit arithmetic.
#include "fuzz/fuzzsupport.h"
#include "runtime/core/lansup.h"
#include "runtime/core/spsup.h"

namespace {

void checkVolume(const fuzz::Copy &d)
{
    const size_t at = SP_GETVOLUME_RESP_HEAD;
    if (d.field<FSLONG>(at + offsetof(VolInfo, vendorStatus)) != 0)
        return;
    long long nDisks = d.field<FSULONG>(at + offsetof(VolInfo, nDisks));
    long long need = VOLINFO_HEADSIZE + 80 * nDisks;
    if ((long long)at + need > (long long)d.size())
        fuzz::broken("an accepted volume reply counts disks past the datagram");
    if (nDisks > 0 && need > d.field<FSLONG>(at + offsetof(VolInfo, msgLen)))
        fuzz::broken("an accepted volume reply counts disks past its msgLen");
}

void checkMap(const fuzz::Copy &d, size_t at)
{
    int size = FSMapInfo_ExtentSize(d.field<FSLONG>(at + offsetof(FSMapInfo, extentType)));
    long long n = d.field<FSLONG>(at + offsetof(FSMapInfo, nExtents));
    if (n < 0)
        fuzz::broken("an accepted map reply has a negative count");
    if ((long long)at + FSMAPINFO_HEADSIZE + size * n > (long long)d.size())
        fuzz::broken("an accepted map reply counts extents past the datagram");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1)
        return 0;
    int kind = data[0] % 5;
    fuzz::Copy d(data + 1, size - 1);
    int len = d.len();
    LANSUP_TransLanHeader(d.data(), len);
    switch (kind) {
    case 0:
        if (SPSUP_TransLanGetVolumeResp(d.data(), len) == 0)
            checkVolume(d);
        break;
    case 1:
        if (SPSUP_TransLanGetInitialMapResp(d.data(), len) == 0)
            checkMap(d, SP_GETINITIALMAP_RESP_HEAD);
        break;
    case 2:
        if (SPSUP_TransLanGetExtendedMapResp(d.data(), len) == 0)
            checkMap(d, SP_GETEXTENDEDMAP_RESP_HEAD);
        break;
    case 3: SPSUP_TransLanSetSizeResp(d.data(), len); break;
    default: SPSUP_TransLanCloseResp(d.data(), len); break;
    }
    // Dumps must be safe on any reply, accepted or not.
    SPSUP_DumpMessage(d.data(), len);
    return 0;
}
