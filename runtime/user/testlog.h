// Test helper: sends the log of this process to a file of its own and reads it back.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/core/log.h"

// Points the process's log at a private file for the lifetime of the object: the constructor
// redirects it, text() and count() read the file anew at each call, and the destructor sets
// another target before deleting the file.
class TestLog {
public:
    explicit TestLog(int level)
        : level_(level),
          path_("/tmp/corvane_rtlog_" + std::to_string(getpid()) + "_" + std::to_string(serial_++) + ".log")
    {
        unlink(path_.c_str());
        OSL_SetLog(&level_, path_.c_str(), "rttest");
    }
    ~TestLog()
    {
        // Static, so that the address handed to OSL_SetLog stays valid after this object is gone.
        static int quiet = -1;
        OSL_SetLog(&quiet, "SCREEN", "rttest");
        unlink(path_.c_str());
    }
    TestLog(const TestLog &) = delete;
    TestLog &operator=(const TestLog &) = delete;

    int &level() { return level_; }
    const std::string &path() const { return path_; }
    std::string text() const
    {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void clear() const { truncate(path_.c_str(), 0); }   // the log keeps the file open
    size_t count(const std::string &needle) const
    {
        std::string t = text();
        size_t n = 0;
        // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    int level_;
    std::string path_;
    static inline int serial_ = 0;
};
