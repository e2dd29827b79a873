// The exported entry points of the UFS back-end, as corvaned finds them by name.
#include <cstring>

#include "corvane/fslib.h"

#include "volmap/vm_backend.h"

// Hands the daemon's calls to the back-end's working routines and returns their result codes
// unchanged. Calls that reach the volume and file nodes hold g_vmLock from start to finish, so a
// node one thread is using cannot be freed midway by another's release. dumpFSMapInfo takes no
// lock: the map routine calls it with the mutex already held, and one thread must not lock a
// std::mutex twice.
FSLONG FS_GetVersion(void) { return -230; }

FSLONG FS_Init(void)
{
    std::lock_guard<std::mutex> g(g_vmLock);
    vm_resetLists();
    // At 2 the map dump and the size check after a stretch stay off; both ask for a level above 2.
    g_libLogLevel = 2;
    vm_log(VM_LOG_INFO, "FS_Init ...\n");
    return 0;
}

FSLONG FS_SetLog(FSLONG* level)
{
    vm_bindLogLevel(level);
    vm_log(VM_LOG_DEBUG1, "**************  SETTING log level to %d\n", level ? *level : 0);
    return 0;
}

FSLONG FS_GetVolCookie(FSUNI* mountPoint, unsigned char* volCookie)
{
    std::lock_guard<std::mutex> g(g_vmLock);
    return FS_GetVolCookieLocked(mountPoint, volCookie);
}

FSLONG FS_GetVolByCookie(const unsigned char* volCookie, VolInfo* vi, FSULONG* room)
{
    std::lock_guard<std::mutex> g(g_vmLock);
    return vm_getVolByCookie(volCookie, vi, room);
}

FSLONG FS_GetCookies(const FSUNI* path, unsigned char* volCookie, unsigned char* fileCookie)
{
    std::lock_guard<std::mutex> g(g_vmLock);
    return FS_GetCookiesLocked(path, volCookie, fileCookie);
}

// The length and the flags are not used: a map always runs from the offset to the file's size.
FSLONG FS_GetLockedMap(const unsigned char* volCookie, const unsigned char* fileCookie, FS64LONG offset,
                       FS64LONG /*length*/, FSLONG /*flags*/, FSMapInfo* map, FSULONG* room, FSLONG /*reserved*/)
{
    std::lock_guard<std::mutex> g(g_vmLock);
    return vm_getLockedMap(volCookie, fileCookie, offset, map, room);
}

// A size of -1 leaves that value alone: 1000 with an allocSize of -1 changes only the node's
// recorded size. minAlloc is the fallback when allocSize finds no room or the growth fails.
FSLONG FS_SetFileSizes(const unsigned char* volCookie, const unsigned char* fileCookie, FSLONG /*reserved*/,
                       FS64LONG fileSize, FS64LONG allocSize, FS64LONG minAlloc)
{
    std::lock_guard<std::mutex> g(g_vmLock);
    return vm_setFileSizes(volCookie, fileCookie, fileSize, allocSize, minAlloc);
}

// The file cookie alone finds the node. A file longer than its known size is cut back to it, then
// the node is unlinked and freed, so the cookie no longer leads to it.
FSLONG FS_UnlockMap(const unsigned char* /*volCookie*/, const unsigned char* fileCookie)
{
    std::lock_guard<std::mutex> g(g_vmLock);
    return vm_unlockMap(fileCookie);
}

VM_EXPORT void dumpFSMapInfo(FSMapInfo* m)
{
    vm_log(VM_LOG_INFO, "%-20s%d\n", "msgLen", m->msgLen);
    vm_log(VM_LOG_INFO, "%-20s%d\n", "vendorStatus", m->vendorStatus);
    vm_log(VM_LOG_INFO, "%-20s%lld\n", "fileSize", (long long)m->fileSize);
    vm_log(VM_LOG_INFO, "%-20s%lld\n", "allocation", (long long)m->allocation);
    vm_log(VM_LOG_INFO, "%-20s%lld\n", "fileOffset", (long long)m->fileOffset);
    vm_log(VM_LOG_INFO, "%-20s%lld\n", "fileBytes", (long long)m->fileBytes);
    vm_log(VM_LOG_INFO, "%-20s%d\n", "nExtents", m->nExtents);
    vm_log(VM_LOG_INFO, "%-20s%d\n", "extentType", m->extentType);
    // Bytes per extent record: two 64-bit words, three plus two 32-bit ones, or three. An unknown
    // type gives 0 and must return before the division below.
    int size = m->extentType == 0 ? 16 : m->extentType == 1 ? 32 : m->extentType == 2 ? 24 : 0;
    if (size == 0 || m->msgLen < VM_MAP_HEAD)
        return;
    // Never past the record's own length.
    int n = m->nExtents;
    // With 100 bytes after the head and 32-byte records, at most 3 are printed.
    if (n > (m->msgLen - VM_MAP_HEAD) / size)
        n = (m->msgLen - VM_MAP_HEAD) / size;
    const char* e = reinterpret_cast<const char*>(m) + VM_MAP_HEAD;
    for (int i = 0; i < n; i++, e += size) {
        int64_t q[3];
        int32_t w[2];
        if (m->extentType == 0) {
            memcpy(q, e, 16);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "blockOffset", (long long)q[0]);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "nBlocks", (long long)q[1]);
        } else if (m->extentType == 1) {
            memcpy(q, e, 24);
            memcpy(w, e + 24, 8);
            vm_log(VM_LOG_INFO, "%-20s %d\n", "volumeOrdinal", w[0]);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "logicalByteOffset", (long long)q[0]);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "physicalByteOffset", (long long)q[1]);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "nBytes", (long long)q[2]);
            vm_log(VM_LOG_INFO, "%-20s %d\n", "validity", w[1]);
        } else {
            memcpy(q, e, 24);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "volumeOrdinal", (long long)q[0]);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "blockOffset", (long long)q[1]);
            vm_log(VM_LOG_INFO, "%-20s %lld\n", "nBlocks", (long long)q[2]);
        }
    }
}
