// The SP client's reading of replies: a description is handed out only when every disk its
// head counts arrived.
#include "tests/e2e/spclient.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// nDisks is the count the head claims and disksSent the 80-byte disks that really follow, so a
// case can set them at odds. The header before the description stays zero, as sp_volInfo does not
// read it.
std::vector<unsigned char> volumeReply(uint32_t nDisks, int disksSent, int32_t vendorStatus = 0)
{
    std::vector<unsigned char> r(SP_GETVOLUME_RESP_HEAD + VOLINFO_HEADSIZE + 80 * disksSent, 0);
    VolInfo v{};
    v.msgLen = VOLINFO_HEADSIZE + 80 * disksSent;
    v.vendorStatus = vendorStatus;
    v.nDisks = nDisks;
    v.BlockSize = 512;
    memcpy(r.data() + SP_GETVOLUME_RESP_HEAD, &v, VOLINFO_HEADSIZE);
    return r;
}

TEST(SpClientReplies, VolumeDescriptionOnlyWithAllItsDisks)
{
    // In 32 bits, 0x40000000 disks of 80 bytes come to 0, and 0x80000001 to 80, just the one disk
    // sent. The error text case has matching counts, so only its vendorStatus can reject it.
    const struct {
        const char *what;
        uint32_t nDisks;
        int sent;
        int32_t vendorStatus;
        bool accepted;
    } cases[] = {
        {"one disk", 1, 1, 0, true},
        {"three disks", 3, 3, 0, true},
        {"no disk", 0, 0, 0, true},
        {"one disk short", 3, 2, 0, false},
        {"count of all ones", 0xFFFFFFFF, 1, 0, false},
        {"count whose bytes wrap to 0", 0x40000000, 1, 0, false},
        {"count with the top bit", 0x80000001, 1, 0, false},
        {"error text instead of disks", 2, 2, 408, false},
    };
    for (const auto &c : cases) {
        auto r = volumeReply(c.nDisks, c.sent, c.vendorStatus);
        EXPECT_EQ(sp_volInfo(r) != nullptr, c.accepted) << c.what;
    }
}

}  // namespace
