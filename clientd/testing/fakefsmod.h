// A stand-in of the client driver for the tests of the client daemon and the tool: loaded into a
// kernel host under the driver's own name, it serves the control device the way the driver
// does (request items in daemon mode, the control requests the programs send) and adds a few
// requests of its own through which a test queues items and reads what the programs did.
#pragma once

#include <cstddef>
#include <cstdint>

#define FAKE_SUBMIT     9001   // FakeSubmit: queue one item and wait for its answer
#define FAKE_INFO       9002   // FakeInfo out
#define FAKE_COMMANDS   9003   // FAKE_TEXT_BYTES out: every FSF_IOC_COMMAND text, one a line
#define FAKE_FUSERESULT 9004   // by value: what the next FSF_IOC_FUSE requests answer
#define FAKE_FUSEDELAY  9005   // by value: milliseconds each FSF_IOC_FUSE takes

#define FAKE_TEXT_BYTES 65536
#define FAKE_DISKS      8
#define FAKE_MOUNTS     8

struct FakeSubmit {
    int32_t  function;
    int32_t  nalloc;
    int32_t  nvalid;          // in: data bytes sent; out: the answer's nvalid
    int32_t  result;          // in: the log level carried; out: the answer's result
    int32_t  timeoutSec;      // how long to wait for the answer
    int32_t  answerFunction;  // out
    uint64_t data;            // user address: nvalid bytes in, up to cap bytes of answer out
    int32_t  cap;
    int32_t  error;           // out: the item's error word
};

struct FakeInfo {
    int32_t started;          // FSF_IOC_DAEMONSTARTED requests
    int32_t halted;           // FSF_IOC_DAEMONHALTED requests
    int32_t dead;             // the queue was killed
    int32_t readers;          // daemon reads waiting now
    int32_t setfds;           // FSF_IOC_SETFDS requests
    int32_t nDisks;           // of the last one
    int32_t fuses;            // FSF_IOC_FUSE requests
    int32_t hooks;            // FSF_IOC_HOOK requests that named a directory
    int32_t unfuses;
    int32_t semclears;
    int32_t maxInFuse;        // most FSF_IOC_FUSE requests seen running at once
    int64_t rdev[FAKE_DISKS]; // device number of each descriptor handed over (from the file itself)
    char    path[FAKE_DISKS][256];
    char    lastFuse[3][128]; // mount, host, share of the last FSF_IOC_FUSE
};
