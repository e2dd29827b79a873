// Scratch trees for the disk utilities' tests: a private directory per test with the device
// directories, the device list, the hosts file and the mount table the utilities are pointed at.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "diskutils/diskutils.h"
#include "runtime/core/osl.h"

class DuScratch {
public:
    DuScratch() {
        static int seq = 0;
        // No "c0" may appear in a device path: such paths are never asked for their identity.
        root_ = "/tmp/du-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
        rdsk_ = root_ + "/rdsk";
        cdev_ = root_ + "/cdev";
        bdev_ = root_ + "/bdev";
        devices_ = root_ + "/devices.txt";
        hosts_ = root_ + "/hosts";
        mnttab_ = root_ + "/mnttab";
        format_ = root_ + "/format";
        lock_ = root_ + "/corfmt.dat";
        log_ = root_ + "/log";
        mkdir(root_.c_str(), 0700);
        mkdir(rdsk_.c_str(), 0700);
        paths_ = {rdsk_.c_str(),   cdev_.c_str(),   bdev_.c_str(),   devices_.c_str(),
                  hosts_.c_str(),  mnttab_.c_str(), format_.c_str(), lock_.c_str()};
        du_setPaths(&paths_);
        du_setNodeName("alpha");
        write(hosts_, "127.0.0.1 localhost\n10.0.0.1 alpha\n");
        level() = 10;
        OSL_SetLog(&level(), log_.c_str(), "dutest");
    }
    ~DuScratch() {
        level() = 2;
        OSL_SetLog(&level(), "SCREEN", "dutest");
        du_setPaths(nullptr);
        du_setPingFn(nullptr);
        du_setNodeName(nullptr);
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0) {}
    }

    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A disk image of `blocks` 512-byte blocks, zero-filled, under the raw device directory.
    std::string disk(const std::string &name, int blocks = 64) {
        std::string p = rdsk_ + "/" + name;
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, (off_t)blocks * 512) != 0) {}
            close(fd);
        }
        return p;
    }
    static std::string block(const std::string &path, int n) {
        std::string b(512, '\0');
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            if (pread(fd, b.data(), 512, (off_t)n * 512) != 512) b.clear();
            close(fd);
        }
        return b;
    }
    static void setBlock(const std::string &path, int n, const std::string &text) {
        std::string b(512, '\0');
        memcpy(b.data(), text.data(), text.size() < 512 ? text.size() : 512);
        int fd = open(path.c_str(), O_RDWR);
        if (fd >= 0) {
            if (pwrite(fd, b.data(), 512, (off_t)n * 512) != 512) {}
            close(fd);
        }
    }
    std::string log() const { return read(log_); }
    void clearLog() const { write(log_, ""); }

    std::string root_, rdsk_, cdev_, bdev_, devices_, hosts_, mnttab_, format_, lock_, log_;
    static int &level() {
        static int lv = 2;   // bound by pointer: must outlive every scratch tree
        return lv;
    }
    DU_Paths paths_;
};

// Descriptors this process has open (what a call must leave as it found it).
inline int openFds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// The text of a mark block up to its first NUL.
inline std::string markText(const std::string &block) { return std::string(block.c_str()); }
