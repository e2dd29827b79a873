// An FSMapInfo record on its own. Bit 0 of the first input byte says whether the rest came
// in the other byte order (then it is translated first); then the count check, the dump, and
// the single extent routines on the first bytes. Extents the check accepts must lie inside
// the input, judged here again in 64-bit arithmetic.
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
    auto *m = reinterpret_cast<FSMapInfo *>(d.data());
    if (foreign)
        FSMDCSUP_TransMapInfo(m, avail);
    int inside = FSMDCSUP_ExtentsInside(m, avail);
    if (avail >= FSMAPINFO_HEADSIZE) {
        FSMapInfo head;
        memcpy(&head, d.data(), FSMAPINFO_HEADSIZE);
        long long size1 = FSMapInfo_ExtentSize(head.extentType);
        if (FSMDCSUP_CheckMapInfo(m, avail) == 0) {
            if (head.nExtents < 0 || FSMAPINFO_HEADSIZE + size1 * head.nExtents > avail)
                fuzz::broken("an accepted map counts extents that did not arrive");
        }
        if (inside < 0 || FSMAPINFO_HEADSIZE + size1 * inside > avail)
            fuzz::broken("extents counted inside lie past the record");
    }
    FSMDCSUP_DumpFSMapInfo(m, avail);

    if (size >= sizeof(VerboseExtent)) {
        CompactExtent c;
        SimpleExtent s;
        VerboseExtent v;
        memcpy(&c, data, sizeof c);
        memcpy(&s, data, sizeof s);
        memcpy(&v, data, sizeof v);
        FSMDCSUP_TransCompactExtent(&c);
        FSMDCSUP_DumpCompactExtent(&c);
        FSMDCSUP_TransSimpleExtent(&s);
        FSMDCSUP_DumpSimpleExtent(&s);
        FSMDCSUP_TransVerboseExtent(&v);
        FSMDCSUP_DumpVerboseExtent(&v);
    }
    return 0;
}
