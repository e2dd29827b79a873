/*
 * Keeps a tab-separated mount table as a text file and answers which entry covers a path. Changes
 * take the lock, read the whole text, edit it in memory and replace the file in one step, while
 * readers take no lock. Lookups work on entries already parsed into a vector, where a later
 * position means a newer mount.
 */
#include "solhost/ufs/mnttab.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/paths.h"

namespace {

// Changes of the table are serialised by a lock file beside it and land by rename, so a reader
// always sees a whole table.
struct TabLock {
    // Stays -1 when the file can't be opened or locked; mnt_add and mnt_remove test it before
    // touching the table.
    int fd = -1;
    explicit TabLock(const std::string &path)
    {
        std::string lock = path;
        size_t slash = lock.find_last_of('/');
        // Puts a dot before the last path component: /r/etc/mnttab gives /r/etc/.mnttab.lock.
        lock.insert(slash == std::string::npos ? 0 : slash + 1, ".");
        lock += ".lock";
        // The lock needs its own file because each change renames a new file over the table; a
        // lock on the table would stay with the replaced one.
        fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~TabLock()
    {
        // Closing the descriptor releases the lock, so it is held until the owner's scope ends,
        // past the rename.
        if (fd >= 0)
            close(fd);
    }
};

int writeWhole(const std::string &path, const std::string &text)
{
    // The temporary file sits in the table's directory because rename can't cross file systems.
    std::string tmp = path + ".new." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    size_t done = 0;
    // A write may take only part of the text; the loop goes on from done and retries after a
    // signal.
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            int rc = w < 0 ? errno : EIO;
            close(fd);
            unlink(tmp.c_str());
            return rc;
        }
        done += (size_t)w;
    }
    // The data is flushed before the rename, so the table's name isn't given to contents that have
    // not reached the disk.
    if (fsync(fd) != 0 || close(fd) != 0) {
        int rc = errno;
        unlink(tmp.c_str());
        return rc;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int rc = errno;
        unlink(tmp.c_str());
        return rc;
    }
    return 0;
}

int readWhole(const std::string &path, std::string &text)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return errno;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    int rc = ferror(f) ? EIO : 0;
    fclose(f);
    return rc;
}

// The lines of a table's text, without their newlines; a last line may lack its newline.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// A tab or newline inside a field would shift the fields or split the line when read back.
bool fieldOk(const std::string &s)
{
    return !s.empty() && s.find_first_of("\t\n") == std::string::npos;
}

}  // namespace

std::string mnt_root()
{
    const char *r = getenv("SOLHOST_ROOT");
    return r ? r : "";
}

std::string mnt_tabPath(const std::string &root)
{
    return root + CORVANE_MNTTAB;
}

bool mnt_format(const MNT_Entry &e, std::string &line)
{
    if (!fieldOk(e.special) || !fieldOk(e.mountp) || !fieldOk(e.fstype) || !fieldOk(e.options) ||
        !fieldOk(e.time))
        return false;
    line = e.special + '\t' + e.mountp + '\t' + e.fstype + '\t' + e.options + '\t' + e.time + '\n';
    return true;
}

bool mnt_parse(const std::string &line, MNT_Entry &e)
{
    std::string f[5];
    size_t at = 0;
    for (int i = 0; i < 5; i++) {
        size_t stop = line.find_first_of("\t\n", at);
        if (stop == std::string::npos)
            stop = line.size();
        f[i] = line.substr(at, stop - at);
        if (f[i].empty())
            return false;
        // The first four fields must end at a tab; the fifth may end at a tab, a newline or the
        // end of the line.
        if (i < 4 && (stop >= line.size() || line[stop] != '\t'))
            return false;
        at = stop + 1;
    }
    // Assigned only once all five fields are good, so e is unchanged on failure.
    e = MNT_Entry{f[0], f[1], f[2], f[3], f[4]};
    return true;
}

int mnt_read(const std::string &path, std::vector<MNT_Entry> &out)
{
    out.clear();
    std::string text;
    if (int rc = readWhole(path, text))
        return rc;
    for (const std::string &l : linesOf(text)) {
        MNT_Entry e;
        if (mnt_parse(l, e))
            out.push_back(e);
    }
    return 0;
}

int mnt_add(const std::string &path, const MNT_Entry &e)
{
    std::string line;
    if (!mnt_format(e, line))
        return EINVAL;
    // Taken before the read: two writers starting from the same text would otherwise lose one of
    // the new entries.
    TabLock lock(path);
    if (lock.fd < 0)
        return errno ? errno : EIO;
    std::string text;
    int rc = readWhole(path, text);
    // A missing table counts as empty, so the first add creates it.
    if (rc != 0 && rc != ENOENT)
        return rc;
    // Without this, the new entry would be glued to an unfinished last line.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return writeWhole(path, text + line);
}

int mnt_remove(const std::string &path, const std::string &name, MNT_Entry *removed)
{
    TabLock lock(path);
    if (lock.fd < 0)
        return errno ? errno : EIO;
    std::string text;
    if (int rc = readWhole(path, text))
        return rc;
    // Lines with their entries; the mount point decides before the special.
    std::vector<std::pair<std::string, MNT_Entry>> lines;
    for (std::string &l : linesOf(text)) {
        MNT_Entry e;
        // Comments and malformed lines stay in the list with an empty entry, so they are written
        // back but can't match a name.
        if (!mnt_parse(l, e))
            e = MNT_Entry{};
        lines.emplace_back(std::move(l), e);
    }
    long hit = -1;
    // Searches from the end so the newest mount goes first. The second loop runs only if no mount
    // point matched: an older mount point match beats a newer special.
    for (long i = (long)lines.size() - 1; i >= 0 && hit < 0; i--)
        if (!lines[i].second.mountp.empty() && lines[i].second.mountp == name)
            hit = i;
    for (long i = (long)lines.size() - 1; i >= 0 && hit < 0; i--)
        if (!lines[i].second.special.empty() && lines[i].second.special == name)
            hit = i;
    if (hit < 0)
        return ENOENT;
    if (removed)
        *removed = lines[hit].second;
    std::string rest;
    for (long i = 0; i < (long)lines.size(); i++)
        if (i != hit)
            rest += lines[i].first + '\n';
    return writeWhole(path, rest);
}

bool mnt_find(const std::vector<MNT_Entry> &tab, const std::string &path, MNT_Entry &e)
{
    struct stat ps;
    if (stat(path.c_str(), &ps) != 0)
        return false;
    // Compares device numbers, not path prefixes, so symbolic links and relative paths work.
    // Entries whose mount point can't be examined are passed over.
    for (auto it = tab.rbegin(); it != tab.rend(); ++it) {
        struct stat ms;
        if (stat(it->mountp.c_str(), &ms) == 0 && ms.st_dev == ps.st_dev) {
            e = *it;
            return true;
        }
    }
    return false;
}
