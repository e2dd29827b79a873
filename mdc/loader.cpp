// Back-end loader and volume dispatch: finds the plug-ins, checks them and keeps one FSLibrary
// per accepted back-end; the dispatch list says which back-end answers for a volume cookie.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corvane/fserrors.h"
#include "corvane/paths.h"
#include "mdc/mdc.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

// Turns the shared objects of one directory into tables of function pointers and pairs volume
// cookies with those tables. FSMDCSP_Init sets up the dispatch and lease lists first, then pulls
// accepted tables one by one from FSMDCSP_LoadNextLibrary into libs, and last starts the purge
// thread. The candidate list is used up as it is walked, so each call goes on where the one before
// stopped. Dispatch entries are searched and changed under dispatchListLock, which DISPATCH_Init
// must have created; the candidate list and libs have no lock.
FSLibrary *libs[MDC_MAXLIBS];
int        libCount;
char       g_fsmdcsp_libdir[1024] = CORVANE_LIBDIR;

namespace {

// A path still to be tried, in a ring closed by libHead. An empty ring is libHead pointing to
// itself, so linking and unlinking need no null checks.
struct LibNode {
    LibNode *next;
    LibNode *prev;
    char     path[1024];
};

LibNode libHead = {&libHead, &libHead, {0}};
bool    g_listed;
// Tells a directory without candidates from the normal end of the list, so that the hint about an
// empty directory is logged just for the former.
bool    g_anyTried;

VolumeDispatcher dispatchListHeadGlb = {&dispatchListHeadGlb, &dispatchListHeadGlb, {0}, nullptr};
void            *dispatchListLock;

bool nameIsCandidate(const char *name)
{
    // The match is anywhere in the name, so a versioned name such as "libx.so.1" passes too.
    return (strstr(name, ".so") || strstr(name, ".a")) && !strstr(name, "corcvt");
}

void listCandidates()
{
    DIR *d = opendir(g_fsmdcsp_libdir);
    if (!d) {
        OSL_Log(LOG_LEVEL_ERROR, "FSMDCSP_LoadNextLibrary: Unable to open directory %s\n", g_fsmdcsp_libdir);
        // g_listed stays false here, so the next FSMDCSP_LoadNextLibrary call tries the directory
        // again.
        return;
    }
    while (struct dirent *de = readdir(d)) {
        if (!nameIsCandidate(de->d_name))
            continue;
        LibNode *n = static_cast<LibNode *>(cormem_memalign(-8, sizeof(LibNode), "lbnd"));
        if (!n)
            break;
        int w = snprintf(n->path, sizeof n->path, "%s/%s", g_fsmdcsp_libdir, de->d_name);
        if (w < 0 || w >= (int)sizeof n->path) {    // a cut path would name another file
            cormem_free(n);
            continue;
        }
        OSL_Log(LOG_LEVEL_SP, "loadlib: loaded %s\n", n->path);
        // Each entry goes in at the head, so candidates are tried in the reverse of readdir order.
        n->next = libHead.next;
        n->prev = &libHead;
        libHead.next->prev = n;
        libHead.next = n;
    }
    closedir(d);
    g_listed = true;
}

void unlinkNode(LibNode *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    cormem_free(n);
}

// Leaves slot untouched when the symbol is missing, so in a zeroed table an absent optional
// function stays null.
template <typename F> bool lookUp(void *h, const char *name, F &slot)
{
    void *p = dlsym(h, name);
    if (!p)
        return false;
    slot = reinterpret_cast<F>(p);
    OSL_Log(LOG_LEVEL_INFO, "Got %s %x \n", name, (unsigned)(uintptr_t)p);
    return true;
}

}  // namespace

FSLibrary *FSMDCSP_LoadNextLibrary(void)
{
    if (!g_listed)
        listCandidates();
    // Every path through the body unlinks n, which both ends the loop and keeps a failed candidate
    // from being tried again.
    while (libHead.next != &libHead) {
        LibNode *n = libHead.next;
        g_anyTried = true;
        struct stat st;
        if (stat(n->path, &st) != 0) {
            OSL_Log(LOG_LEVEL_ERROR, "stat of library %s failed %s\n", n->path, strerror(errno));
            OSL_Log(LOG_LEVEL_ERROR, "Library %s failed to load properly it will be removed from the list\n", n->path);
            unlinkNode(n);
            continue;
        }
        // With RTLD_LAZY, function references are bound at their first call, so a successful
        // dlopen does not prove that they all resolve.
        void *h = dlopen(n->path, RTLD_LAZY);
        if (!h) {
            OSL_Log(LOG_LEVEL_ERROR, "dlopen of library %s failed %s\n", n->path, dlerror());
            OSL_Log(LOG_LEVEL_ERROR, "Library %s failed to load properly it will be removed from the list\n", n->path);
            unlinkNode(n);
            continue;
        }
        OSL_Log(LOG_LEVEL_INFO, "opened lib %s\n", n->path);
        FSLibrary lib{};
        bool all = lookUp(h, "FS_Init", lib.FS_Init) && lookUp(h, "FS_GetCookies", lib.FS_GetCookies) &&
                   lookUp(h, "FS_GetLockedMap", lib.FS_GetLockedMap) &&
                   lookUp(h, "FS_GetVersion", lib.FS_GetVersion) &&
                   lookUp(h, "FS_GetVolByCookie", lib.FS_GetVolByCookie) &&
                   lookUp(h, "FS_GetVolCookie", lib.FS_GetVolCookie) &&
                   lookUp(h, "FS_SetFileSizes", lib.FS_SetFileSizes) &&
                   lookUp(h, "FS_UnlockMap", lib.FS_UnlockMap);
        if (!all) {
            // The library stays open: its constructors already ran and may have left state.
            OSL_Log(LOG_LEVEL_ERROR, "Library %s failed to load properly it will be removed from the list\n", n->path);
            unlinkNode(n);
            continue;
        }
        // These two are optional and their results are ignored; callers test the pointer before
        // use, as CalcLease does for FS_GetMaxLeases.
        lookUp(h, "FS_GetMaxLeases", lib.FS_GetMaxLeases);
        lookUp(h, "FS_SetLog", lib.FS_SetLog);
        FSLibrary *t = static_cast<FSLibrary *>(cormem_memalign(-8, sizeof(FSLibrary), "fslb"));
        if (!t) {
            unlinkNode(n);
            continue;
        }
        *t = lib;
        OSL_Log(LOG_LEVEL_PRINT, "Successfully loaded library %s\n", n->path);
        unlinkNode(n);
        return t;
    }
    if (!g_anyTried)
        OSL_Log(LOG_LEVEL_ERROR, "Ensure your library directory has the correct entries in it, it seems to be empty.\n");
    return nullptr;
}

// Forgets the remaining candidates and the tables, so the next load reads the directory afresh.
// The FSLibrary tables themselves are not freed, and leases or dispatch entries may still point to
// them.
void FSMDCSP_ResetLoader(void)
{
    while (libHead.next != &libHead)
        unlinkNode(libHead.next);
    g_listed = false;
    g_anyTried = false;
    for (auto &l : libs)
        l = nullptr;
    libCount = 0;
}

static int loadBackends()
{
    int result = 0;
    for (int i = 0; i < MDC_MAXLIBS; i++) {
        FSLibrary *lib = FSMDCSP_LoadNextLibrary();
        OSL_Log(LOG_LEVEL_SP, "FSMDCSP_Init i:%d libs[%d]:%x\n", i, i, (unsigned)(uintptr_t)lib);
        if (!lib)
            break;
        libs[i] = lib;
        // Counts slots, not working back-ends: if the second of three fails, libs holds a table,
        // null and a table, and libCount is 3. Code walking libs must skip nulls.
        libCount = i + 1;
        // The version is checked first, so FS_Init is not run on a back-end newer than
        // FS_LIB_MAXVERSION.
        if (lib->FS_GetVersion() > FS_LIB_MAXVERSION || lib->FS_Init() != 0) {
            libs[i] = nullptr;       // the table is kept: a library once opened stays open
            result = FS_E_FAILED;
            continue;
        }
        if (lib->FS_SetLog)
            lib->FS_SetLog(&g_LocalLogLevel);
    }
    return result;
}

int FSMDCSP_InitNoPurge(void)
{
    DISPATCH_Init();
    LEASE_Init();
    return loadBackends();
}

// The purge thread starts even when a back-end failed, since others may be serving; the failure is
// still returned. It must come after LEASE_Init, which creates the lock the thread takes.
int FSMDCSP_Init(void)
{
    int r = FSMDCSP_InitNoPurge();
    OSL_CreateThread(PurgeLeaseThread, nullptr);
    return r;
}

// The lock is created once and kept over later calls. The list is emptied without freeing its
// entries; DISPATCH_Reset does the freeing.
void DISPATCH_Init(void)
{
    if (!dispatchListLock)
        dispatchListLock = OSL_SemCreate(OSL_SEM_PRIVATE);
    dispatchListHeadGlb.next = dispatchListHeadGlb.prev = &dispatchListHeadGlb;
}

void DISPATCH_Reset(void)
{
    OSL_SemDown(dispatchListLock);
    while (dispatchListHeadGlb.next != &dispatchListHeadGlb) {
        VolumeDispatcher *d = dispatchListHeadGlb.next;
        dispatchListHeadGlb.next = d->next;
        cormem_free(d);
    }
    // The loop moves just the head's next pointer, so prev still names a freed entry until it is
    // set here.
    dispatchListHeadGlb.prev = &dispatchListHeadGlb;
    OSL_SemUp(dispatchListLock);
}

// Keeps one entry per cookie: adding a known cookie again replaces its library. Search and
// insertion share one hold of the lock, so two callers cannot both add the same cookie.
int AddVolumeDispatcherToList(const unsigned char *vc, FSLibrary *lib)
{
    OSL_SemDown(dispatchListLock);
    for (VolumeDispatcher *d = dispatchListHeadGlb.next; d != &dispatchListHeadGlb; d = d->next) {
        if (memcmp(d->volcookie, vc, FS_COOKIE_BYTES) == 0) {
            d->lib = lib;
            OSL_SemUp(dispatchListLock);
            return 0;
        }
    }
    auto *d = static_cast<VolumeDispatcher *>(cormem_memalign(-8, sizeof(VolumeDispatcher), "psid"));
    if (d) {
        memcpy(d->volcookie, vc, FS_COOKIE_BYTES);
        d->lib = lib;
        d->next = dispatchListHeadGlb.next;
        d->prev = &dispatchListHeadGlb;
        dispatchListHeadGlb.next->prev = d;
        dispatchListHeadGlb.next = d;
    }
    OSL_SemUp(dispatchListLock);
    return 0;
}

// Returns null for a cookie that was never added. The result is used after the lock is released,
// so a table must not be freed while a caller may hold it.
FSLibrary *GetLibrary(const unsigned char *vc)
{
    FSLibrary *lib = nullptr;
    OSL_SemDown(dispatchListLock);
    for (VolumeDispatcher *d = dispatchListHeadGlb.next; d != &dispatchListHeadGlb; d = d->next) {
        if (memcmp(d->volcookie, vc, FS_COOKIE_BYTES) == 0) {
            lib = d->lib;
            break;
        }
    }
    OSL_SemUp(dispatchListLock);
    return lib;
}
