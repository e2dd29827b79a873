// A VolInfo record on its own. Bit 0 of the first input byte says whether the rest came in
// the other byte order (then it is translated first); then the count check, the dump, and
// the single disk routines on the first entry's bytes. Disks the check accepts must lie
// inside both the input and msgLen, judged here again in 64-bit arithmetic; a record with
// vendorStatus set carries a text, which no translation touches.
#include "fuzz/fuzzsupport.h"
#include "runtime/core/fsmdcsup.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    bool foreign = data[0] & 1;
    ++data, --size;
    fuzz::Copy d(data, size);
    int avail = d.len();
    auto *vi = reinterpret_cast<VolInfo *>(d.data());
    if (foreign)
        FSMDCSUP_TransVolInfo(vi, avail);
    int inside = FSMDCSUP_DisksInside(vi, avail);
    // An error text is left as it came.
    if (d.field<FSLONG>(offsetof(VolInfo, vendorStatus)) != 0 && avail > VOLINFO_HEADSIZE &&
        memcmp(d.data() + VOLINFO_HEADSIZE, data + VOLINFO_HEADSIZE, avail - VOLINFO_HEADSIZE) != 0)
        fuzz::broken("the error text of a VolInfo was changed");
    if (FSMDCSUP_CheckVolInfo(vi, avail) == 0 && avail >= VOLINFO_HEADSIZE) {
        VolInfo head;
        memcpy(&head, d.data(), VOLINFO_HEADSIZE);
        long long need = VOLINFO_HEADSIZE + 80LL * head.nDisks;
        if (head.vendorStatus == 0 && (need > avail || (head.nDisks > 0 && need > head.msgLen)))
            fuzz::broken("an accepted VolInfo counts disks that did not arrive");
        if (head.vendorStatus == 0 && (long long)inside != (long long)head.nDisks)
            fuzz::broken("an accepted VolInfo follows another number of disks than it counts");
    }
    if (inside < 0 || VOLINFO_HEADSIZE + 80LL * inside > (avail < VOLINFO_HEADSIZE ? VOLINFO_HEADSIZE : avail))
        fuzz::broken("disks counted inside lie past the record");
    FSMDCSUP_DumpVolInfo(vi, avail);

    if (size >= sizeof(FSDisk)) {
        FSDisk disk;
        memcpy(&disk, data, sizeof disk);
        FSMDCSUP_TransFSDisk(&disk);
        FSMDCSUP_DumpFSDisk(&disk);
    }
    return 0;
}
