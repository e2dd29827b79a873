// The fake platform the core's tests link instead of a driver: the *_cb callbacks, an OS layer
// whose millisecond clock the test sets, and a metadata controller behind the datagram call.
// The logging of the OS layer is the user-space one, so runtime/user/testlog.h captures it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fsf/fsf.h"

namespace fake {

// ---- Clock and process ----------------------------------------------------------------------
void     setClock(uint32_t ms);        // OSL_MSeconds reads this
void     advanceClock(uint32_t ms);    // OSL_SleepMS advances it as well, without sleeping
uint32_t now();
void     setPid(int pid);              // OSL_GetProcessId of the calling thread (0: the process's)

// ---- Mount table and disks ------------------------------------------------------------------
int  mountSlotsUsed();
void setMountSlotLimit(int n);         // fsf_volNew_cb fails once n slots are used
struct Disks {
    int getFdsResult = 0;              // what fsf_getFDs_cb answers
    int opened = 0;                    // handles handed in
    int released = 0;                  // handles released by fsf_releaseRaw_cb
    std::function<void()> duringGetFds; // runs inside fsf_getFDs_cb (for races)
};
Disks &disks();
void resetPlatform();                  // empties the table and the counters

// ---- Metadata controller --------------------------------------------------------------------
// What the next exchanges get instead of a proper answer. Each fault is used once, by the first
// request of its function (0: any function).
struct Fault {
    enum Kind {
        Transport,      // DGRAM_SendAndReceive fails with `value`
        StaleId,        // the reply carries an earlier message id
        WrongFunction,  // the reply's function code is not the negated request's
        LongLength,     // the reply's length field says `value`
        HeaderOnly,     // a 48-byte reply with header result `value`
        Truncate,       // the reply is cut to `value` bytes
        BodyResult,     // the body result is `value` (nothing else happens)
        Corrupt,        // `mutate` edits the finished native reply before it is sent
    };
    int  function = 0;
    Kind kind = Transport;
    int  value = 0;
    std::function<void(unsigned char *reply, int &len)> mutate;

    Fault() = default;
    Fault(int fn, Kind k, int v = 0, std::function<void(unsigned char *, int &)> m = nullptr)
        : function(fn), kind(k), value(v), mutate(std::move(m)) {}
};

struct FakeFile {
    int64_t size = 0;                  // the size the controller holds
    int64_t allocation = 0;
    int32_t nodeId = 1;
    int64_t firstBlock = 1000;         // of its one compact extent
    std::vector<uint32_t> keys;        // live leases
};

struct Lease {
    std::string file;
    uint32_t key = 0;
    int32_t  lease = 0;                // ms granted
    uint32_t grantedAt = 0;
    bool     closed = false;
    bool     unlocked = false;         // flag 8: nothing kept
    int64_t  closeSize = -2;           // size the Close carried (-2: none)
};

struct Request {
    int      function = 0;
    uint32_t key = 0;
    int64_t  size = 0;                 // filesize field
    int64_t  alloc = 0;                // allocsize / allocation field
    int32_t  lease = 0;
    int32_t  flag = 0;
    int32_t  intention = 0;
    std::vector<uint16_t> names;       // FSUNI units of the request, up to the last non-zero
    unsigned char id[16] = {};
};

struct Mdc {
    std::mutex lock;
    bool     foreign = false;          // answer in the other byte order
    int      nDisks = 1;
    int32_t  blockSize = 512;
    unsigned char cookie[FS_COOKIE_BYTES] = {'V', 'O', 'L', '1'};
    int32_t  leaseGrant = -1;          // lease to grant; -1: what was asked (0: 60000)
    int32_t  mapExtents = 1;           // extents per map reply
    int64_t  maxAllocation = 0;        // when not 0, no file is given more
    int64_t  room = -1;                // when not -1, what the volume can still allocate: a
                                       // growth beyond it is not made at all
    std::map<std::string, FakeFile> files;   // by "share|name"
    std::map<uint32_t, Lease> leases;
    uint32_t nextKey = 0x100;
    std::vector<Fault> faults;
    std::vector<Request> log;          // every request received
    int      sends = 0;                // datagrams handed to the transport
    std::function<void(const Request &)> onRequest;   // runs before the answer (may block)
    // The volume GetVolume describes when not empty: a whole VolInfo in this host's order.
    std::vector<unsigned char> volume;
    // Writes a file's map at base of the reply in place of the compact map over its allocation;
    // returns the end of the map, or -1 when it does not fit cap.
    std::function<int(unsigned char *reply, int base, int cap, const FakeFile &f)> mapper;

    void fault(Fault f) { std::lock_guard<std::mutex> g(lock); faults.push_back(std::move(f)); }
    int  count(int function);
    // Ends every lease of the file whose time is up at `now`, as the controller's purge does.
    void expire(uint32_t now);
};
Mdc &mdc();
void resetMdc();

} // namespace fake
