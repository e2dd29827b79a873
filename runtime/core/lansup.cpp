/*
 * Tests a datagram header's byte order, swaps its numeric fields in place and logs it. Translation
 * depends on the byte-order test, while logging works on a zero-filled copy and so accepts a short
 * datagram.
 */
#include "runtime/core/lansup.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/byteorder.h"
#include "runtime/core/log.h"

lanheader LANSUP_HeaderCopy(const void *dgram, int len) {
    lanheader h;
    // Clearing first makes bytes that were not received read as 0; a len of 0 or less leaves the
    // whole header 0.
    std::memset(&h, 0, sizeof h);
    if (len > 0)
        std::memcpy(&h, dgram, std::min<size_t>((size_t)len, sizeof h));
    return h;
}

extern "C" int LANSUP_IsForeign(const void *dgram, int len) {
    if (len < (int)sizeof(FSLONG))
        return 0;
    return loadAt<FSLONG>(dgram, len, offsetof(lanheader, byteOrder)) != SP_BYTEORDER;
}

extern "C" void LANSUP_TransLanHeader(void *dgram, int len) {
    if (!LANSUP_IsForeign(dgram, len))
        return;
    // messageID is left out because it is opaque bytes, and byteOrder because it must go on
    // marking the datagram as foreign.
    doendianAt(dgram, len, offsetof(lanheader, flags), 4);
    doendianAt(dgram, len, offsetof(lanheader, functionCode), 4);
    doendianAt(dgram, len, offsetof(lanheader, length), 4);
    doendianAt(dgram, len, offsetof(lanheader, result), 4);
    doendianAt(dgram, len, offsetof(lanheader, revision), 4);
    doendianAt(dgram, len, offsetof(lanheader, separator), 2);
}

namespace {

void headerLines(int level, const void *dgram, int len) {
    lanheader h = LANSUP_HeaderCopy(dgram, len);
    // Three characters for each byte of the ID and one for the NUL.
    char id[3 * sizeof h.messageID + 1];
    OSL_Log(level, "functionCode %d\n", h.functionCode);
    OSL_Log(level, "length %d\n", h.length);
    OSL_Log(level, "messageID %s\n", bytesToString(h.messageID, sizeof h.messageID, id));
    OSL_Log(level, "revision %d\n", h.revision);
    OSL_Log(level, "result %d\n", h.result);
}

}  // namespace

extern "C" void LANSUP_DumpLanHeader(const void *dgram, int len) {
    headerLines(LOG_LEVEL_SP, dgram, len);
}

extern "C" void LANSUP_PrintLanHeader(const void *dgram, int len) {
    OSL_Log(LOG_LEVEL_PRINT, "Header information for message\n");
    headerLines(LOG_LEVEL_PRINT, dgram, len);
}
