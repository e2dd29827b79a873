// A metadata controller inside the test process, behind the datagram call: it reads requests
// at the wire offsets, keeps files and leases, and answers in either byte order, with the
// faults a test asks for. Written against the offsets, not the client's code.
#include <algorithm>
#include <cstring>

#include "corvane/fserrors.h"
#include "fsf/testing/fake_platform.h"

namespace fake {

namespace {

// Plays the controller for a whole process from one shared state. A request comes in through
// DGRAM_SendAndReceive, is parsed and logged, and passes the test's hook with the lock released;
// then, with the lock held again, it takes at most one matching fault and gets a reply built in
// native order. Faults edit that reply first, the swap to the other byte order follows, and the
// cut to the caller's buffer comes last. Files and leases change only while a proper answer is
// built or when leases are expired. Code called with the lock held, such as a mapper or a fault's
// mutate, must not take it again.
Mdc g_mdc;

template <typename T> T rd(const unsigned char *p, int off)
{
    T v;
    memcpy(&v, p + off, sizeof v);
    return v;
}
template <typename T> void wr(unsigned char *p, int off, T v) { memcpy(p + off, &v, sizeof v); }

void swap(unsigned char *p, int off, int n) { std::reverse(p + off, p + off + n); }

// Native to the other byte order, field by field, for the reply kinds this controller sends.
void toForeign(unsigned char *r, int len)
{
    int fc = rd<int32_t>(r, 24);
    auto sw = [&](int off, int n) {
        if (off + n <= len)
            swap(r, off, n);
    };
    auto map = [&](int base) {
        int n = rd<int32_t>(r, base + 24), type = rd<int32_t>(r, base + 28);
        sw(base + 0, 8); sw(base + 8, 8); sw(base + 16, 4); sw(base + 20, 4);
        sw(base + 24, 4); sw(base + 28, 4); sw(base + 32, 8); sw(base + 40, 8);
        if (type == FS_EXT_COMPACT)
            for (int i = 0; i < n; i++) {
                sw(base + 64 + 16 * i, 8);
                sw(base + 64 + 16 * i + 8, 8);
            }
    };
    if (len > 48) {
        sw(48, 4);
        switch (fc) {
        case -SP_FC_GETVOLUME: {
            int n = (int)rd<uint32_t>(r, 88 + 20);
            for (int off = 88; off < 88 + 28; off += 4)
                sw(off, 4);
            for (int i = 0; i < n; i++) {
                int d = 88 + 104 + 80 * i;
                sw(d + 16, 8); sw(d + 24, 8); sw(d + 32, 8); sw(d + 40, 4); sw(d + 44, 4);
            }
            break;
        }
        case -SP_FC_GETINITIALMAP: sw(52, 4); sw(56, 4); map(160); break;
        case -SP_FC_GETEXTENDEDMAP: sw(52, 4); map(88); break;
        case -SP_FC_SETSIZE: sw(52, 4); break;
        default: break;
        }
    }
    swap(r, 0, 4);
    for (int off : {4, 24, 28, 32, 36})
        swap(r, off, 4);
    swap(r, 42, 2);
}

// For v >= 0: with a unit of 65536, 65537 becomes 131072 and 65536 stays.
int64_t roundUp(int64_t v, int64_t unit) { return (v + unit - 1) / unit * unit; }

// The map of a whole file: `mapExtents` compact extents over its allocation.
int putMap(unsigned char *r, int base, int cap, const FakeFile &f, int32_t blockSize, int nExtents)
{
    int64_t alloc = f.allocation;
    if (alloc <= 0)
        nExtents = 0;
    int bytes = 64 + 16 * nExtents;
    // A map that does not fit is not written at all; answer then ends the reply where the map
    // would have started.
    if (base + bytes > cap)
        return -1;
    wr<int64_t>(r, base + 0, f.size);
    wr<int64_t>(r, base + 8, alloc);
    wr<int32_t>(r, base + 16, bytes);
    wr<int32_t>(r, base + 24, nExtents);
    wr<int32_t>(r, base + 28, FS_EXT_COMPACT);
    wr<int64_t>(r, base + 32, 0);
    wr<int64_t>(r, base + 40, nExtents ? alloc : 0);
    // The share is rounded up, so the last runs are the shorter ones. With 128 blocks in 3
    // extents, per is 130 / 3 = 43 and the runs are 43, 43 and 42.
    int64_t blocks = alloc / blockSize, per = nExtents ? (blocks + nExtents - 1) / nExtents : 0;
    for (int i = 0; i < nExtents; i++) {
        int64_t n = std::min<int64_t>(per, blocks - per * i);
        wr<int64_t>(r, base + 64 + 16 * i, f.firstBlock + per * i);
        // With many extents over few blocks the remainder goes negative: 16 blocks in 10 extents
        // give per = 2, so the ninth run has 0 blocks left and the tenth -2, sent as 0.
        wr<int64_t>(r, base + 64 + 16 * i + 8, n < 0 ? 0 : n);
    }
    return base + bytes;
}

// Builds the key of Mdc::files, "share|name", from two zero-terminated strings that follow each
// other in the request. Each unit is cut to one char.
std::string names(const Request &q, std::string *share)
{
    std::string s, n;
    size_t i = 0;
    for (; i < q.names.size() && q.names[i]; i++)
        s += (char)q.names[i];
    // The ++i steps over the zero that ended the share.
    for (++i; i < q.names.size() && q.names[i]; i++)
        n += (char)q.names[i];
    if (share)
        *share = s;
    return s + "|" + n;
}

// A leaseGrant of 0 counts as set, and such a lease is already over at the next expire. Otherwise
// a positive request is granted as asked, and anything else gets 60000 ms.
int32_t grant(const Mdc &m, int32_t asked) { return m.leaseGrant >= 0 ? m.leaseGrant : asked > 0 ? asked : 60000; }

// Raises the allocation to cover want and never shrinks it. For example, want = 70000 on an
// allocation of 65536 rounds up to 131072, a growth of 65536; with room = 65535 nothing is
// allocated, not even a part.
void grow(Mdc &m, FakeFile &f, int64_t want)
{
    int64_t unit = 65536 > m.blockSize ? 65536 : m.blockSize;
    if (m.maxAllocation && want > m.maxAllocation)
        want = m.maxAllocation;
    if (want <= f.allocation)
        return;
    int64_t grown = roundUp(want, unit) - f.allocation;
    if (m.room >= 0) {
        if (grown > m.room)
            return;
        m.room -= grown;
    }
    f.allocation += grown;
}

// Builds the proper answer; returns its length, or 0 for no answer.
int answer(Mdc &m, const unsigned char *q, int qlen, const Request &rq, unsigned char *r, int cap)
{
    // Echoing the request's header carries its message id into the reply, so q must hold at least
    // 48 bytes. The function code is then negated and the header result cleared.
    memcpy(r, q, 48);
    wr<int32_t>(r, 24, -rq.function);
    wr<int32_t>(r, 36, 0);
    int len = 48;
    // Closed leases stay in the map for tests to look at but count as unknown here, so a second
    // Close, or a request after expiry, gets FS_E_INVALID_KEY.
    auto leaseOf = [&](uint32_t key) -> Lease * {
        auto it = m.leases.find(key);
        return it == m.leases.end() || it->second.closed ? nullptr : &it->second;
    };
    switch (rq.function) {
    case SP_FC_GETVOLUME: {
        // A volume set by the test goes out as it stands, without the per-description signatures
        // made below.
        if (!m.volume.empty()) {
            len = std::min(88 + (int)m.volume.size(), cap);
            wr<int32_t>(r, 48, 0);
            memcpy(r + 88, m.volume.data(), len - 88);
            break;
        }
        int n = m.nDisks;
        len = 88 + 104 + 80 * std::max(n, 0);
        if (len > cap)
            len = cap;
        wr<int32_t>(r, 48, 0);
        wr<int32_t>(r, 88, 104 + 80 * n);
        wr<int32_t>(r, 88 + 8, FS_TYPE_UFS);
        wr<uint32_t>(r, 88 + 20, (uint32_t)n);
        wr<int32_t>(r, 88 + 24, m.blockSize);
        memcpy(r + 88 + 32, m.cookie, FS_COOKIE_BYTES);
        // The controller signs the disks anew for every description: the signature's second
        // byte counts the descriptions.
        int described = 0;
        // The request being answered is already in the log, so the first description counts as 1.
        for (const Request &q : m.log)
            described += q.function == SP_FC_GETVOLUME;
        for (int i = 0; i < n && 88 + 104 + 80 * (i + 1) <= cap; i++) {
            int d = 88 + 104 + 80 * i;
            r[d] = (unsigned char)(0xA0 + i);
            r[d + 1] = (unsigned char)described;
            wr<int64_t>(r, d + 16, 8192);
            wr<int32_t>(r, d + 40, 4);
        }
        break;
    }
    case SP_FC_GETINITIALMAP: {
        std::string share, name = names(rq, &share);
        // A name not seen before creates the file with FakeFile's defaults.
        FakeFile &f = m.files[name];
        // A negative size means the client states none, and the controller keeps its own. Zero is
        // a real size.
        if (rq.size >= 0)
            f.size = rq.size;
        // The file's size counts too, so a request for little or no allocation still tries to
        // cover the data the file has.
        grow(m, f, std::max(rq.alloc, f.size));
        Lease l;
        l.file = name;
        l.key = m.nextKey++;
        l.lease = grant(m, rq.lease);
        l.grantedAt = now();
        l.unlocked = (rq.flag & FS_M_FLAG_UNLOCKED) != 0;
        m.leases[l.key] = l;
        // An unlocked lease has a working key but is not listed among the file's live ones, and
        // expire passes it over.
        if (!l.unlocked)
            f.keys.push_back(l.key);
        wr<int32_t>(r, 48, 0);
        wr<int32_t>(r, 52, l.lease);
        wr<uint32_t>(r, 56, l.key);
        wr<int32_t>(r, 96, f.nodeId);
        memcpy(r + 128, m.cookie, FS_COOKIE_BYTES);
        len = m.mapper ? m.mapper(r, 160, cap, f) : putMap(r, 160, cap, f, m.blockSize, m.mapExtents);
        if (len < 0)
            len = 160;
        break;
    }
    case SP_FC_GETEXTENDEDMAP: {
        Lease *l = leaseOf(rq.key);
        if (!l) {
            // The reply keeps the length of one with an empty map; its bytes are zero because the
            // caller hands in a zeroed buffer.
            wr<int32_t>(r, 48, FS_E_INVALID_KEY);
            len = 88 + 64;
            break;
        }
        FakeFile &f = m.files[l->file];
        if (rq.size >= 0)
            f.size = rq.size;
        grow(m, f, rq.alloc);
        // An extended map also renews the lease: its time runs anew from now. SetSize does the
        // same.
        l->lease = grant(m, rq.lease);
        l->grantedAt = now();
        wr<int32_t>(r, 48, 0);
        wr<int32_t>(r, 52, l->lease);
        len = m.mapper ? m.mapper(r, 88, cap, f) : putMap(r, 88, cap, f, m.blockSize, m.mapExtents);
        if (len < 0)
            len = 88;
        break;
    }
    case SP_FC_SETSIZE: {
        Lease *l = leaseOf(rq.key);
        len = 72;
        if (!l) {
            wr<int32_t>(r, 48, FS_E_INVALID_KEY);
            break;
        }
        // Only the size changes here; the allocation stays as it was.
        if (rq.size >= 0)
            m.files[l->file].size = rq.size;
        l->lease = grant(m, rq.lease);
        l->grantedAt = now();
        wr<int32_t>(r, 48, 0);
        wr<int32_t>(r, 52, l->lease);
        break;
    }
    case SP_FC_CLOSE: {
        Lease *l = leaseOf(rq.key);
        len = 88;
        if (!l) {
            wr<int32_t>(r, 48, FS_E_INVALID_KEY);
            break;
        }
        FakeFile &f = m.files[l->file];
        if (rq.size >= 0)
            f.size = rq.size;
        // The lease is marked, not erased, so that a test can still read closeSize, which keeps
        // the value as sent even when negative.
        l->closed = true;
        l->closeSize = rq.size;
        f.keys.erase(std::remove(f.keys.begin(), f.keys.end(), l->key), f.keys.end());
        wr<int32_t>(r, 48, 0);
        break;
    }
    default:   // what the controller answers to a function it has no handler for
        // This result goes into the header at 36, not into the body at 48, as the reply has no
        // body.
        wr<int32_t>(r, 36, FS_E_NOHANDLER);
        len = 48;
        break;
    }
    (void)qlen;
    if (len > cap)
        len = cap;
    // Written last, so that the length field matches whatever length the case above chose.
    wr<int32_t>(r, 28, len);
    return len;
}

Request parse(const unsigned char *q, int len)
{
    Request rq;
    rq.function = rd<int32_t>(q, 24);
    memcpy(rq.id, q + 8, 16);
    // A field beyond the end of a short request reads as 0.
    auto get64 = [&](int off) { return off + 8 <= len ? rd<int64_t>(q, off) : 0; };
    auto get32 = [&](int off) { return off + 4 <= len ? rd<int32_t>(q, off) : 0; };
    auto units = [&](int off) {
        for (int o = off; o + 2 <= len; o += 2)
            rq.names.push_back(rd<uint16_t>(q, o));
        // Only trailing zeros go; the ones between strings must stay, since names() splits on
        // them.
        while (!rq.names.empty() && rq.names.back() == 0)
            rq.names.pop_back();
    };
    switch (rq.function) {
    case SP_FC_GETVOLUME: units(180); break;
    case SP_FC_GETINITIALMAP:
        rq.size = get64(48); rq.alloc = get64(56); rq.lease = get32(64);
        rq.intention = get32(68); rq.flag = get32(72); units(112);
        break;
    case SP_FC_GETEXTENDEDMAP:
        rq.size = get64(48); rq.alloc = get64(56); rq.lease = get32(80);
        rq.key = (uint32_t)get32(84); rq.flag = get32(88);
        break;
    case SP_FC_SETSIZE: rq.size = get64(48); rq.lease = get32(56); rq.key = (uint32_t)get32(60); break;
    case SP_FC_CLOSE: rq.size = get64(48); rq.key = (uint32_t)get32(56); break;
    default: break;
    }
    return rq;
}

} // namespace

Mdc &mdc() { return g_mdc; }

// Resets field by field because the mutex makes Mdc unassignable. A field added to Mdc needs a
// line here, or its value survives the reset.
void resetMdc()
{
    Mdc &m = g_mdc;
    std::lock_guard<std::mutex> g(m.lock);
    m.foreign = false;
    m.nDisks = 1;
    m.blockSize = 512;
    memset(m.cookie, 0, sizeof m.cookie);
    memcpy(m.cookie, "VOL1", 4);
    m.leaseGrant = -1;
    m.mapExtents = 1;
    m.maxAllocation = 0;
    m.room = -1;
    m.files.clear();
    m.leases.clear();
    m.nextKey = 0x100;
    m.faults.clear();
    m.log.clear();
    m.sends = 0;
    m.onRequest = nullptr;
    m.volume.clear();
    m.mapper = nullptr;
}

// Takes the lock, so the caller must not hold it. Calling it from onRequest works, as that hook
// runs unlocked.
int Mdc::count(int function)
{
    std::lock_guard<std::mutex> g(lock);
    return (int)std::count_if(log.begin(), log.end(), [&](const Request &r) { return r.function == function; });
}

void Mdc::expire(uint32_t now)
{
    std::lock_guard<std::mutex> g(lock);
    // The signed difference keeps the test right when the millisecond clock wraps: granted at
    // 0xFFFFFF00 for 0x200 ms, a lease ends at 0x100, so at 0x80 the difference is -0x80 and it
    // lives on. An expired lease keeps closeSize at -2, which tells it from one closed without a
    // size.
    for (auto &[key, l] : leases)
        if (!l.closed && !l.unlocked && (int32_t)(now - (l.grantedAt + (uint32_t)l.lease)) >= 0) {
            auto &keys = files[l.file].keys;
            keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
            l.closed = true;
        }
}

} // namespace fake

using namespace fake;

extern "C" {

int DGRAM_Init(void) { return 0; }

int DGRAM_SendAndReceive(const char *, uint16_t, const void *dgram, int len, void *reply, int *replyLen,
                         int)
{
    Mdc &m = g_mdc;
    const auto *q = static_cast<const unsigned char *>(dgram);
    auto *r = static_cast<unsigned char *>(reply);
    int cap = replyLen ? *replyLen : 0;
    Request rq = parse(q, len);
    std::function<void(const Request &)> hook;
    {
        // The request is logged before the hook runs, so other threads can see it while the hook
        // blocks. The hook is copied out because it is called after the lock is released.
        std::lock_guard<std::mutex> g(m.lock);
        m.sends++;
        m.log.push_back(rq);
        hook = m.onRequest;
    }
    if (hook)
        hook(rq);

    std::lock_guard<std::mutex> g(m.lock);
    Fault f;
    bool faulty = false;
    // The oldest matching fault wins and is removed. The break must follow the erase, which
    // invalidates the iterator.
    for (auto it = m.faults.begin(); it != m.faults.end(); ++it)
        if (it->function == 0 || it->function == rq.function) {
            f = *it;
            m.faults.erase(it);
            faulty = true;
            break;
        }
    // The request stays in the log, but no file or lease changes.
    if (faulty && f.kind == Fault::Transport) {
        if (replyLen)
            *replyLen = 0;
        return f.value;
    }
    // Room for replies longer than the client's buffer, cut like a datagram would be.
    std::vector<unsigned char> out(std::max(cap, 1 << 20), 0);
    int n;
    if (faulty && f.kind == Fault::HeaderOnly) {
        memcpy(out.data(), q, 48);
        wr<int32_t>(out.data(), 24, -rq.function);
        wr<int32_t>(out.data(), 28, 48);
        wr<int32_t>(out.data(), 36, f.value);
        n = 48;
    } else if (faulty && f.kind == Fault::BodyResult) {
        // Each length is the function's fixed part, with an empty map head or no disks where it
        // has them. As answer is not called, nothing is granted, grown or closed.
        n = std::max(48 + 4, rq.function == SP_FC_GETVOLUME ? 88 + 104
                             : rq.function == SP_FC_GETINITIALMAP ? 160 + 64
                             : rq.function == SP_FC_GETEXTENDEDMAP ? 88 + 64
                             : rq.function == SP_FC_SETSIZE ? 72 : 88);
        memcpy(out.data(), q, 48);
        wr<int32_t>(out.data(), 24, -rq.function);
        wr<int32_t>(out.data(), 28, n);
        wr<int32_t>(out.data(), 36, 0);
        wr<int32_t>(out.data(), 48, f.value);
        if (rq.function == SP_FC_GETINITIALMAP)
            memcpy(out.data() + 128, m.cookie, FS_COOKIE_BYTES);
        if (rq.function == SP_FC_GETVOLUME)
            wr<uint32_t>(out.data(), 88 + 20, 0);
    } else {
        // The remaining faults spoil only the reply: the controller has acted by then, so a
        // GetInitialMap answered with a stale id still leaves a lease behind.
        n = answer(m, q, len, rq, out.data(), (int)out.size());
    }
    if (faulty) {
        switch (f.kind) {
        // Byte 8 is the first of the 16-byte message id.
        case Fault::StaleId: out[8] ^= 0xFF; break;
        case Fault::WrongFunction: wr<int32_t>(out.data(), 24, -rq.function - 1); break;
        case Fault::LongLength: wr<int32_t>(out.data(), 28, f.value); break;
        // The length field is adjusted as well, so the reply is short but agrees with itself;
        // LongLength changes the field alone.
        case Fault::Truncate: n = std::min(n, f.value); wr<int32_t>(out.data(), 28, n); break;
        case Fault::Corrupt: f.mutate(out.data(), n); break;
        default: break;
        }
    }
    // Done after the faults, so that mutate and the edits above work on native fields.
    if (m.foreign)
        toForeign(out.data(), n);
    // A reply cut here keeps its full length in the length field. Without replyLen the capacity is
    // 0 and nothing is copied.
    int got = std::min(n, cap);
    if (r && got > 0)
        memcpy(r, out.data(), got);
    if (replyLen)
        *replyLen = got;
    return 0;
}

}
