// In-process tests of the label fix-up's command file, which is also the lock between processes:
// what a fix-up does with a file that is already there. The device is one that refuses block 0
// both ways (the process's own memory file), so the fix-up always goes for the command file and
// then fails at the saved-block read: reaching that read shows the lock was taken.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <utime.h>

#include "diskutils/du_testutil.h"

namespace {

const char *kRefusingDevice = "/proc/self/mem";

bool has(const std::string &log, const char *text) { return log.find(text) != std::string::npos; }

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(DiskFixup, ReadableDiskNeedsNothing) {
    DuScratch s;
    std::string marker = s.root_ + "/ran";
    DuScratch::write(s.format_, "#!/bin/sh\ntouch " + marker + "\n");
    chmod(s.format_.c_str(), 0700);
    std::string img = s.disk("c1t0d0s2");
    DuScratch::setBlock(img, 0, "label as the server wrote it");
    EXPECT_EQ(mustWeSunFormat(img.c_str()), 0);
    EXPECT_EQ(solarisutils_fixSunFormat(img.c_str(), "c1t0d0s2"), 0);
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(exists(s.lock_));
    EXPECT_EQ(markText(DuScratch::block(img, 0)), "label as the server wrote it");
    EXPECT_EQ(mustWeSunFormat(kRefusingDevice), -1);
    EXPECT_EQ(mustWeSunFormat((s.root_ + "/none").c_str()), -1);
}

TEST(DiskFixup, CommandFileLeftOrPlantedIsNotObeyed) {
    struct Case {
        const char *name;
        int kind;   // 0 link to a victim, 1 open to others, 2 stale, 3 another user's (root only)
        const char *logged;
    };
    const Case cases[] = {
        {"link planted to another file", 0, "not a command file"},
        {"file others may write", 1, "not a command file"},
        {"left by a fix-up that ended", 2, "Removing stale"},
        {"another user's file", 3, "not a command file"},
    };
    for (const Case &c : cases) {
        if (c.kind == 3 && geteuid() != 0) {
            continue;
        }
        DuScratch s;
        du_setFormatLockWait(20000);
        std::string victim = s.root_ + "/victim";
        DuScratch::write(victim, "keep");
        if (c.kind == 0) {
            ASSERT_EQ(symlink(victim.c_str(), s.lock_.c_str()), 0);
        } else {
            DuScratch::write(s.lock_, "repartition\n");
            chmod(s.lock_.c_str(), c.kind == 1 ? 0666 : 0600);
            if (c.kind == 2) {
                struct utimbuf old = {time(nullptr) - 3600, time(nullptr) - 3600};
                utime(s.lock_.c_str(), &old);
            }
            if (c.kind == 3) {
                ASSERT_EQ(chown(s.lock_.c_str(), 65534, 65534), 0);
            }
        }
        int r = solarisutils_fixSunFormat(kRefusingDevice, "c1t0d0s2");
        EXPECT_EQ(r, -1) << c.name;
        std::string log = s.log();
        EXPECT_TRUE(has(log, c.logged)) << c.name << "\n" << log;
        EXPECT_TRUE(has(log, "USCSI_READ failed")) << c.name << "\n" << log;
        EXPECT_FALSE(has(log, "Failed to create")) << c.name;
        EXPECT_EQ(DuScratch::read(victim), "keep") << c.name;
        EXPECT_FALSE(exists(s.lock_)) << c.name;
    }
}

// A child process that holds the command file the way a running fix-up does, until the pipe
// closes or for `holdMs`.
pid_t holdCommandFile(const std::string &path, int *release, int holdMs) {
    int ready[2], rel[2];
    if (pipe(ready) != 0 || pipe(rel) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(rel[1]);
        close(ready[0]);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(fd, "label\n", 6) != 6) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        if (holdMs > 0) {
            usleep(holdMs * 1000);
        } else {
            char b;
            if (read(rel[0], &b, 1) < 0) {}
        }
        unlink(path.c_str());
        _exit(0);
    }
    close(ready[1]);
    close(rel[0]);
    char b;
    if (read(ready[0], &b, 1) != 1) pid = -1;
    close(ready[0]);
    *release = rel[1];
    return pid;
}

TEST(DiskFixup, RunningFixupIsWaitedForWithinABound) {
    DuScratch s;
    int release = -1;
    pid_t holder = holdCommandFile(s.lock_, &release, 0);
    ASSERT_GT(holder, 0);
    du_setFormatLockWait(300);
    EXPECT_EQ(solarisutils_fixSunFormat(kRefusingDevice, "c1t0d0s2"), -1);
    std::string log = s.log();
    EXPECT_TRUE(has(log, "Failed to create")) << log;
    EXPECT_FALSE(has(log, "USCSI_READ failed")) << log;
    EXPECT_TRUE(exists(s.lock_));   // the holder's file is left alone
    close(release);
    int st;
    waitpid(holder, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // A holder that finishes within the bound: the fix-up goes on after it, without taking its
    // file for a stale or foreign one.
    s.clearLog();
    holder = holdCommandFile(s.lock_, &release, 300);
    ASSERT_GT(holder, 0);
    du_setFormatLockWait(20000);
    EXPECT_EQ(solarisutils_fixSunFormat(kRefusingDevice, "c1t0d0s2"), -1);
    log = s.log();
    EXPECT_TRUE(has(log, "USCSI_READ failed")) << log;
    EXPECT_FALSE(has(log, "Removing")) << log;
    EXPECT_FALSE(has(log, "Failed to create")) << log;
    close(release);
    waitpid(holder, &st, 0);
    EXPECT_FALSE(exists(s.lock_));
}

} // namespace
