// Volume and file nodes and their cookies.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "corvane/paths.h"
#include "volmap/vm_backend.h"

// Both lists are rings through their head. An empty list is a head that points to itself, as
// vm_resetLists leaves it, so a walk ends on coming back to the head and not on null.
VOLNODE volHead;
FILENODE fileHead;
// The functions below walk and relink both lists without taking this lock or another, so calls
// from parallel threads must be serialised by the caller.
std::mutex g_vmLock;
int32_t g_libLogLevel = 2;
const char* g_vmRoot = "";

static int realTimeOfDay(long* sec, long* usec)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return -1;
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
    return 0;
}
int (*g_vmTimeOfDay)(long* sec, long* usec) = realTimeOfDay;

// The root is put in front without a separator, so path must begin with '/'.
std::string vm_rooted(const char* path)
{
    return std::string(g_vmRoot ? g_vmRoot : "") + path;
}

void vm_resetLists()
{
    volHead.next = volHead.prev = &volHead;
    fileHead.next = fileHead.prev = &fileHead;
}

// Tells equal from different only; the 1 carries no order. Lengths are compared first, which keeps
// memcmp inside both strings.
int FSUNIcmp(const uint16_t* a, const uint16_t* b)
{
    int la = vm_fsunilen(a), lb = vm_fsunilen(b);
    if (la != lb)
        return 1;
    return memcmp(a, b, static_cast<size_t>(la) * 2) == 0 ? 0 : 1;
}

uint16_t* FSUNIdup(const uint16_t* s)
{
    size_t n = static_cast<size_t>(vm_fsunilen(s)) + 1;
    auto* d = static_cast<uint16_t*>(malloc(n * 2));
    if (d)
        memcpy(d, s, n * 2);
    return d;
}

// The 2 covers another type as well as a failed lookup, so callers can only test for 0.
int isUfs(const char* dir)
{
    char type[64] = "";
    if (g_vmBaseType(dir, type, sizeof type) != 0)
        return 2;
    return strcmp(type, "ufs") == 0 ? 0 : 2;
}

// Fields of a line split at one separator, counted as the shared token routine counts them.
static int numTokens(const char* s, char sep)
{
    // The empty field before a leading separator counts, while a trailing separator adds none:
    // "/a/b" and "/a/b/" both give 3.
    size_t n = strlen(s);
    if (n == 0)
        return 0;
    int c = 0;
    for (size_t i = 0; i < n; i++)
        c += s[i] == sep;
    return c + (s[n - 1] != sep);
}

// Looks for the path, or a parent of it below the root, in the mount table. The result is -1 when
// none is a mount point there, which includes a table that cannot be opened; 0 and -2 mean that
// one is, and FS_GetVolCookieLocked refuses only -1. One trailing '/' is removed in the caller's
// buffer.
int mdcfslib_checkmnttab(char* path)
{
    size_t len = strlen(path);
    if (len > 0 && path[len - 1] == '/') {
        vm_log(VM_LOG_DEBUG1, "mdcfslib_checkmnttab: Found a / at the end of %s %d\n", path, (int)len);
        path[len - 1] = '\0';
        vm_log(VM_LOG_DEBUG1, "mdcfslib_checkmnttab: New name is %s %d\n", path, (int)(len - 1));
    }
    // Mount points and their types, read once for all the prefixes tried below.
    std::vector<std::pair<std::string, std::string>> mounts;
    if (FILE* f = fopen(vm_rooted(CORVANE_MNTTAB).c_str(), "r")) {
        char line[2048];
        while (fgets(line, sizeof line, f)) {
            // special, mount point, type, options, time: tab separated
            char* save = nullptr;
            char* special = strtok_r(line, "\t\n", &save);
            char* mountp = special ? strtok_r(nullptr, "\t\n", &save) : nullptr;
            char* fstype = mountp ? strtok_r(nullptr, "\t\n", &save) : nullptr;
            if (fstype)
                mounts.emplace_back(mountp, fstype);
        }
        fclose(f);
    }
    int status = -1;
    std::string prefix = path;
    std::string best;
    // "/vol/a/b" has 4 tokens and so gets 3 passes, for "/vol/a/b", "/vol/a" and "/vol"; the empty
    // prefix left after them is not tried.
    int passes = numTokens(path, '/') - 1;
    for (int pass = 0; pass < passes; pass++) {
        for (const auto& [mountp, fstype] : mounts) {
            vm_log(VM_LOG_DEBUG1,
                   "mdcfslib_checkmnttab: %d volName [%s] next [%s] mnt_mountp [%s] bestMatch [%s]\n",
                   pass, path, prefix.c_str(), mountp.c_str(), best.c_str());
            if (prefix == mountp) {
                status = -2;
                if (fstype == "ufs") {
                    status = 0;
                    best = mountp;
                    break;
                }
            }
        }
        size_t cut = prefix.find_last_of('/');
        prefix.resize(cut == std::string::npos ? 0 : cut);
    }
    return status;
}

// One walk both searches and counts. count starts at 1, so with two volumes listed it ends at 3,
// the number of the new one, and zero is not given out. The numbers stay distinct only as long as
// volumes stay on the list.
int mdcfslib_name2Cookie(const uint16_t* name, uint8_t* cookie)
{
    memset(cookie, 0, VM_COOKIE);
    int count = 1;
    for (VOLNODE* v = volHead.next; v != &volHead; v = v->next, count++) {
        if (FSUNIcmp(v->name, name) == 0) {
            memcpy(cookie, v->cookie, VM_COOKIE);
            return 0;
        }
    }
    // Byte 0 is the only distinguishing byte; a 256th volume would reuse a live volume's cookie
    // and every map of one volume could be answered for the other.
    if (count > 255) {
        vm_log(VM_LOG_ERROR, "ERROR: no volume cookie left for another volume\n");
        return FS_E_FAILED;
    }
    auto* v = static_cast<VOLNODE*>(calloc(1, sizeof(VOLNODE)));
    if (!v) {
        vm_log(VM_LOG_ERROR, "ERROR: malloc failed for VOLNODE\n");
        return FS_E_FAILED;
    }
    // Each failure from here on frees what was made before it, and the node is linked in only once
    // name and cookie exist, so a walk never meets half a volume.
    v->name = FSUNIdup(name);
    if (!v->name) {
        vm_log(VM_LOG_ERROR, "ERROR: FSUNIdup failed in FS_GetVolCookie\n");
        free(v);
        return FS_E_FAILED;
    }
    v->cookie = static_cast<uint8_t*>(calloc(1, VM_COOKIE));
    if (!v->cookie) {
        vm_log(VM_LOG_ERROR, "ERROR: malloc failed for cookie\n");
        free(v->name);
        free(v);
        return FS_E_FAILED;
    }
    v->cookie[0] = static_cast<uint8_t>(count);
    memcpy(cookie, v->cookie, VM_COOKIE);
    v->next = volHead.next;
    v->prev = &volHead;
    // Must come before volHead.next changes: it reaches the old first node through that pointer,
    // and the new node would otherwise be linked to itself.
    volHead.next->prev = v;
    volHead.next = v;
    return 0;
}

// nameOut may be null; otherwise it needs VM_PATHMAX bytes. *node is set before the conversion, so
// it is valid even when that fails with 4, and it points to the list's own node, not a copy.
int mdcfslib_cookie2Name(char* nameOut, const uint8_t* cookie, VOLNODE** node)
{
    for (VOLNODE* v = volHead.next; v != &volHead; v = v->next) {
        if (memcmp(v->cookie, cookie, VM_COOKIE) != 0)
            continue;
        *node = v;
        if (nameOut) {
            vm_fsuni2mb(nameOut, v->name, VM_PATHMAX);
            if (nameOut[0] == '\0') {
                vm_log(VM_LOG_ERROR, "Name conversion failed in cookie2Name\n");
                return 4;
            }
        }
        return 0;
    }
    vm_log(VM_LOG_ERROR, "BIG PROBLEM: The cookie was never found in the linked list\n");
    return 4;
}

void vm_mapText(FSMapInfo* map, uint32_t mapRoom, const char* text)
{
    // Without room for at least one unit nothing is written; this also keeps the unsigned
    // subtraction below from wrapping to a huge count.
    if (mapRoom < VM_MAP_HEAD + 2)
        return;
    uint32_t units = (mapRoom - VM_MAP_HEAD) / 2;
    if (units > 512)
        units = 512;
    vm_mb2fsuni(reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(map) + VM_MAP_HEAD), text,
                static_cast<int>(units));
}

// Both cookies must match. On failure *node is left as it was and a map, if one was passed, gets
// the status and a text. vendorStatus is written without a look at mapRoom, so the map must hold
// at least its head.
int mdcfslib_getFileInfo(FILENODE** node, const uint8_t* fileCookie, const uint8_t* volCookie,
                         FSMapInfo* map, uint32_t mapRoom)
{
    for (FILENODE* f = fileHead.next; f != &fileHead; f = f->next) {
        if (f->path[0])
            vm_log(VM_LOG_SP, "getFileInfo file name %s\n", f->path);
        if (memcmp(f->fileCookie, fileCookie, VM_COOKIE) == 0 &&
            memcmp(f->volCookie, volCookie, VM_COOKIE) == 0) {
            *node = f;
            return 0;
        }
    }
    if (map) {
        map->vendorStatus = VM_NOFILE;
        vm_mapText(map, mapRoom, "getFileInfo failed to find file info in list.\n");
    }
    vm_log(VM_LOG_ERROR, "getFileInfo failed to find file info\n");
    return VM_NOFILE;
}

// Returns 0 when path lies below volName. The '/' test keeps "/vol10/f" out of "/vol1": five
// characters match, but the sixth is '0'. The volume's own path gives -1 too.
int mdcfslib_checkName(const char* path, const char* volName)
{
    size_t n = strlen(volName);
    return strncmp(path, volName, n) == 0 && path[n] == '/' ? 0 : -1;
}

// O_NOFOLLOW covers only the last name of a path, so the path is opened name by name from "/",
// each relative to the directory before it, and a link in place of a directory is refused as well.
// The caller owns the descriptor. No mode is passed on, so flags must not ask for creation.
int vm_openNoFollow(const char* path, int flags)
{
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char* p = path;
    while (dir >= 0) {
        while (*p == '/')
            p++;
        const char* end = strchr(p, '/');
        std::string name(p, end ? static_cast<size_t>(end - p) : strlen(p));
        while (end && end[1] == '/')
            end++;
        // In "/a//b/" the doubled slash is skipped and "b" counts as the last name, since nothing
        // but the end of the string follows its slash.
        bool last = !end || end[1] == '\0';
        if (name.empty() || name == "." || name == "..") {
            close(dir);
            errno = EINVAL;
            return -1;
        }
        int next = last ? openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                        : openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, so the error of the open is kept and put back for the caller.
        int err = errno;
        close(dir);
        if (last || next < 0) {
            errno = err;
            return next;
        }
        dir = next;
        p = end;
    }
    return -1;
}

int vm_openRegular(const char* path, int flags, struct stat* st)
{
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer.
    // The type is then checked on the open descriptor, so it is that of the file in hand, and the
    // flag is taken off again for ordinary use.
    int fd = vm_openNoFollow(path, flags | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Inode numbers repeat between devices, so both numbers must match those stored in the node. After
// a mismatch the descriptor is closed and errno is ESTALE.
int vm_openNodeFile(const FILENODE* node, int flags, struct stat* st)
{
    int fd = vm_openRegular(node->path, flags, st);
    if (fd >= 0 && (st->st_dev != node->dev || st->st_ino != node->ino)) {
        vm_log(VM_LOG_ERROR, "[%s] is no longer the file that was mapped: left alone\n", node->path);
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// path is changed only when the lower-case name exists, and the caller has to go on with the
// changed name. When both attempts fail, errno is that of the second.
int mdcfslib_stat64(char* path, struct stat* st)
{
    if (stat(path, st) == 0)
        return 0;
    std::string lower = path;
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    vm_log(VM_LOG_ERROR, "stat64 failed [%s] trying [%s]\n", path, lower.c_str());
    int rc = stat(lower.c_str(), st);
    if (rc == 0)
        strcpy(path, lower.c_str());  // same length
    return rc;
}

int FS_GetVolCookieLocked(uint16_t* mountPoint, uint8_t* cookie)
{
    char text[VM_PATHMAX];
    vm_fsuni2mb(text, mountPoint, sizeof text);
    if (isUfs(text) != 0) {
        vm_log(VM_LOG_ERROR, "XQR1201W isUfs failed. %s is not a UFS volume.\n", text);
        return VM_NOTUFS;
    }
    size_t before = strlen(text);
    if (mdcfslib_checkmnttab(text) == -1) {
        vm_log(VM_LOG_ERROR, "XQR1201W mdcfslib_checkmnttab failed name is : %s\n", text);
        return VM_NOMOUNT;
    }
    // The new length shows that a slash was cut off. The caller's name must lose it as well,
    // because name2Cookie compares whole names and would give "/vol1/" and "/vol1" different
    // cookies.
    if (strlen(text) != before) {
        // Only the trailing '/' went: drop it in the caller's units too.
        int n = vm_fsunilen(mountPoint);
        if (n > 0 && mountPoint[n - 1] == '/')
            mountPoint[n - 1] = 0;
    }
    if (mdcfslib_name2Cookie(mountPoint, cookie) != 0) {
        vm_log(VM_LOG_INFO, "name2Cookie failed to return volCookie\n");
        return FS_E_FAILED;
    }
    return VM_OK;
}

static bool sameCookieInUse(const uint8_t* c)
{
    for (FILENODE* f = fileHead.next; f != &fileHead; f = f->next)
        if (memcmp(f->fileCookie, c, VM_COOKIE) == 0)
            return true;
    return false;
}

// Cookie text "%ld.%ld" of the clock; a clock that did not move (parallel handlers, a step back)
// must not give two live files the same cookie, so the microseconds move on until it is unique.
static void makeFileCookie(long sec, long usec, uint8_t* out)
{
    for (int tries = 0; tries < 100000; tries++) {
        // Cleared on each try because all VM_COOKIE bytes are compared later, while snprintf
        // writes only as far as its terminator.
        memset(out, 0, VM_COOKIE);
        snprintf(reinterpret_cast<char*>(out), VM_COOKIE, "%ld.%ld", sec, usec);
        if (!sameCookieInUse(out))
            return;
        // Carries into the seconds: after 5.999999 the next try is 6.0.
        if (++usec >= 1000000) {
            usec = 0;
            sec++;
        }
    }
}

int FS_GetCookiesLocked(const uint16_t* path, uint8_t* volCookie, uint8_t* fileCookie)
{
    memset(volCookie, 0, VM_COOKIE);
    memset(fileCookie, 0, VM_COOKIE);
    // A path cut to fit the node would name another file: refuse what does not fit.
    char text[4 * VM_PATHMAX];
    vm_fsuni2mb(text, path, sizeof text);
    if (strlen(text) >= VM_PATHMAX - 1) {
        vm_log(VM_LOG_INFO, "file path too long [%.64s...]\n", text);
        return FS_E_FAILED;
    }
    struct stat st;
    int rc = mdcfslib_stat64(text, &st);
    // Every later operation works on the file the path resolves to now, so "..", and symbolic
    // links leading out of the volume, are judged on the resolved name.
    char canon[PATH_MAX] = "";
    if (rc == 0 && (!realpath(text, canon) || strlen(canon) >= VM_PATHMAX)) {
        vm_log(VM_LOG_INFO, "file stat failed for [%s] %s\n", text, strerror(errno));
        return FS_E_FAILED;
    }
    // With the file gone, the path as given is the key, and a node recorded under it still yields
    // its cookies without the device and inode test. Without such a node the call fails after the
    // loop.
    const char* key = rc == 0 ? canon : text;
    for (FILENODE* f = fileHead.next; f != &fileHead; f = f->next) {
        // A node whose file was replaced under its path no longer serves that path: its maps are
        // refused, and the file there now gets a node of its own.
        if (strcmp(f->path, key) == 0 && (rc != 0 || (f->dev == st.st_dev && f->ino == st.st_ino))) {
            memcpy(fileCookie, f->fileCookie, VM_COOKIE);
            memcpy(volCookie, f->volCookie, VM_COOKIE);
            return VM_OK;
        }
    }
    if (rc != 0) {
        vm_log(VM_LOG_INFO, "file stat failed for [%s] %s\n", text, strerror(errno));
        return FS_E_FAILED;
    }
    // Maps, growth and cut-back are for regular files only; a FIFO or device would hang or
    // corrupt the server.
    if (!S_ISREG(st.st_mode)) {
        vm_log(VM_LOG_INFO, "not a regular file [%s]\n", canon);
        return FS_E_FAILED;
    }
    // Every later operation reopens canon without following links and must find this file there.
    struct stat own;
    int ofd = vm_openRegular(canon, O_RDONLY, &own);
    if (ofd >= 0)
        close(ofd);
    if (ofd < 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino) {
        vm_log(VM_LOG_INFO, "file stat failed for [%s] %s\n", canon, ofd < 0 ? strerror(errno) : "file replaced");
        return FS_E_FAILED;
    }
    if (volHead.next == &volHead) {
        vm_log(VM_LOG_INFO, "Volume list is empty, there are probably no fused volumes\n");
        return FS_E_FAILED;
    }
    for (VOLNODE* v = volHead.next; v != &volHead; v = v->next) {
        struct stat dst;
        if (stat(v->volDevPath, &dst) != 0) {
            vm_log(VM_LOG_INFO, "vol stat failed for [%s] %s\n", v->volDevPath, strerror(errno));
            return FS_E_FAILED;
        }
        // A device node's st_rdev names the device it stands for, and a file's st_dev the device
        // its file system is on; equal numbers mean that the file is on this volume.
        if (major(dst.st_rdev) != major(st.st_dev) || minor(dst.st_rdev) != minor(st.st_dev))
            continue;
        char name[VM_PATHMAX];
        vm_fsuni2mb(name, v->name, sizeof name);
        char volCanon[PATH_MAX];
        // Both names are resolved before they are compared, so a mount point reached through a
        // link still matches the resolved file path.
        if (!realpath(name, volCanon) || mdcfslib_checkName(canon, volCanon) != 0)
            continue;
        long sec, usec;
        if (g_vmTimeOfDay(&sec, &usec) != 0) {
            vm_log(VM_LOG_INFO, "gettimeofday function failed in FS_GetCookies\n");
            return FS_E_FAILED;
        }
        makeFileCookie(sec, usec, fileCookie);
        memcpy(volCookie, v->cookie, VM_COOKIE);
        auto* f = static_cast<FILENODE*>(vm_alloc(-8, sizeof(FILENODE), "ufsn"));
        if (!f) {
            vm_log(VM_LOG_INFO, "OSL_Calloc failed for FILENODE\n");
            return FS_E_FAILED;
        }
        memcpy(f->path, canon, strlen(canon) + 1);  // fits: checked above
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        snprintf(f->volDevPath, sizeof f->volDevPath, "%s", v->volDevPath);
        memcpy(f->fileCookie, fileCookie, VM_COOKIE);
        memcpy(f->volCookie, volCookie, VM_COOKIE);
        f->next = fileHead.next;
        f->prev = &fileHead;
        fileHead.next->prev = f;
        fileHead.next = f;
        return VM_OK;
    }
    vm_log(VM_LOG_INFO, "We did not find a match for the major and minor numbers if FS_GetCookies\n");
    return VM_NOTUFS;
}
