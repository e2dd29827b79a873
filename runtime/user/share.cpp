// Share name to directory: a path is its own directory; any other name is looked up in smb.conf,
// with the password file's home directories for a [homes] section. Every lookup reads its files
// anew, so changes count from the next request on.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "corvane/fserrors.h"
#include "corvane/paths.h"
#include "runtime/core/fsuni.h"
#include "runtime/core/log.h"
#include "runtime/core/osl.h"
#include "runtime/core/token.h"
#include "runtime/user/osl_user.h"

namespace {

constexpr int kNameMax = 255;       // share name and directory, in UTF-8 bytes
constexpr int kLineRead = 1023;     // bytes of a file line read at a time
constexpr int kPasswdField = 128;   // user name and home directory: at most 127 characters

std::mutex g_seamLock;
const char *g_smbList = nullptr;
const char *g_passwd = nullptr;

std::string smbList()
{
    std::lock_guard<std::mutex> g(g_seamLock);
    return g_smbList ? g_smbList : CORVANE_SMB_SEARCH;
}

std::string passwdPath()
{
    std::lock_guard<std::mutex> g(g_seamLock);
    return g_passwd ? g_passwd : CORVANE_PASSWD;
}

bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// One line of at most kLineRead bytes without its newline; whole is false when the line goes on
// past what was read.
bool readLine(FILE *f, char *buf, bool *whole)
{
    if (!fgets(buf, kLineRead + 1, f))
        return false;
    size_t n = strlen(buf);
    *whole = true;
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    else if (!feof(f))
        *whole = false;
    return true;
}

// The directory of a "path =" line: from its first '/' to the next blank or the end. False when
// there is no '/' or the directory does not fit (never a shortened one).
bool pathOfLine(const char *line, bool whole, char *dir)
{
    const char *p = strchr(line, '/');
    if (!p)
        return false;
    size_t n = strcspn(p, " ");
    if (n > static_cast<size_t>(kNameMax) || (!whole && p[n] == '\0'))
        return false;
    memcpy(dir, p, n);
    dir[n] = '\0';
    return true;
}

bool homesLookup(const char *name, char *dir)
{
    std::string path = passwdPath();
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[kLineRead + 1];
    bool whole, found = false;
    while (!found && readLine(f, line, &whole)) {
        if (token_getNumTokens(line, ':') < 2)
            continue;
        // Fields are read one character longer than they may be, so that a longer one is
        // refused instead of being cut into another user's name or another directory.
        char user[kPasswdField + 1], home[kPasswdField + 1];
        token_getToken(line, ':', 0, user, sizeof user);
        OSL_Log(LOG_LEVEL_DEBUG1, "username is [%s] volName is [%s]\n", user, name);
        if (strlen(user) >= kPasswdField || strcmp(user, name) != 0)
            continue;
        token_getToken(line, ':', 5, home, sizeof home);
        if (strlen(home) >= kPasswdField)
            break;
        snprintf(dir, kNameMax + 1, "%s", home);
        OSL_Log(LOG_LEVEL_DEBUG1, "refName is [%s] homeDir is [%s]\n", dir, home);
        found = true;
    }
    fclose(f);
    return found;
}

// UTF-8 text to a 0-terminated FSUNI string in roomUnits; false when it is invalid or does
// not fit whole.
bool toFsuni(const char *text, FSUNI *dst, int roomUnits)
{
    FSUNI tmp[kNameMax + 1];
    int n = utf8array_to_utf16asciz(reinterpret_cast<const unsigned char *>(text),
                                    static_cast<int>(strlen(text)), tmp, kNameMax + 1);
    if (n < 0 || n + 1 > roomUnits)
        return false;
    memcpy(dst, tmp, static_cast<size_t>(n) * sizeof(FSUNI));
    dst[n] = 0;
    return true;
}

} // namespace

extern "C" {

void osl_setSmbSearchList(const char *list)
{
    std::lock_guard<std::mutex> g(g_seamLock);
    g_smbList = list;
}

void osl_setPasswdPath(const char *path)
{
    std::lock_guard<std::mutex> g(g_seamLock);
    g_passwd = path;
}

int parseSmbConfFile(const char *file, const char *name, char *dir)
{
    OSL_Log(LOG_LEVEL_DEBUG1, "parseSmbConfFile: Opening [%s] looking for [%s]\n", file, name);
    FILE *f = fopen(file, "re");
    if (!f) {
        OSL_Log(LOG_LEVEL_ERROR, "XQR1199I Could not find samba share name failed to open %s file\n", file);
        return -1;
    }
    std::string section = std::string("[") + name + "]";
    char line[kLineRead + 1];
    bool whole, homes = false, found = false, inShare = false;
    while (!found && readLine(f, line, &whole)) {
        OSL_Log(LOG_LEVEL_DEBUG1, "debug parseSmbConfFile: smbName is %s volName is %s\n",
                section.c_str(), name);
        if (inShare) {
            if (strstr(line, "path =")) {
                if (pathOfLine(line, whole, dir)) {
                    OSL_Log(LOG_LEVEL_DEBUG1, "parseSmbConfFile: Found [%s]. The path name is [%s]\n",
                            name, dir);
                    found = true;
                }
                break;
            }
            continue;
        }
        if (strcmp(line, "[homes]") == 0)
            homes = true;
        else if (section == line)
            inShare = true;
    }
    fclose(f);
    if (!found && homes)
        found = homesLookup(name, dir);
    return found ? 0 : -1;
}

int sambaCheck(const char *name, char *dir)
{
    const char *env = OSL_GetEnv("CORVANE_SMBPATH");
    if (env) {
        char path[1024];
        snprintf(path, sizeof path, "%s", env);
        OSL_Log(LOG_LEVEL_DEBUG1, "Using env var CORVANE_SMBPATH [%s] to find samba share path.\n", path);
        if (!exists(path)) {
            OSL_Log(LOG_LEVEL_ERROR,
                    "sambaCheck: Could not find [%s] indicated by env var CORVANE_SMBPATH. The file does not exist.\n",
                    path);
            return -1;
        }
        if (parseSmbConfFile(path, name, dir) == 0)
            return 0;
        OSL_Log(LOG_LEVEL_ERROR, "sambaCheck: Could not find a samba share for [%s] in [%s].\n", name, path);
        return -1;
    }
    std::string list = smbList();
    int files = token_getNumTokens(list.c_str(), ':');
    for (int i = 0; i < files; ++i) {
        char path[1024];
        token_getToken(list.c_str(), ':', i, path, sizeof path);
        if (!path[0] || !exists(path))
            continue;
        if (parseSmbConfFile(path, name, dir) == 0)
            return 0;
    }
    OSL_Log(LOG_LEVEL_ERROR,
            "XQR1519I Could not find the smb.conf file. \n If the share is a samba share set CORVANE_SMBPATH to "
            "the full path where the smb.conf file is located.  \n(ex: CORVANE_SMBPATH set to "
            "\"/usr/local/samba/lib/smb.conf\")\n Otherwise disreguard this warning.\n");
    return -1;
}

int OSL_ShareNameToMountPoint(const FSUNI *share, FSUNI *dst, int roomBytes)
{
    // Converted into a buffer larger than any accepted name, so that a name too long is seen as
    // such instead of being cut into another, shorter one.
    char name[4 * (kNameMax + 1)];
    fsuni2mb(name, share, sizeof name);
    int roomUnits = roomBytes / static_cast<int>(sizeof(FSUNI));
    bool ok = strlen(name) <= static_cast<size_t>(kNameMax);
    if (ok && name[0] == '/') {
        ok = toFsuni(name, dst, roomUnits);
    } else if (ok) {
        char dir[kNameMax + 1] = "";
        ok = sambaCheck(name, dir) == 0 && toFsuni(dir[0] ? dir : name, dst, roomUnits);
    }
    if (!ok) {
        OSL_Log(LOG_LEVEL_ERROR, "XQR1201W OSL_ShareNameToMountPoint failed name is : %s\n", name);
        return FS_E_NOSHARE;
    }
    return 0;
}

}
