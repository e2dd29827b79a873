// 64-bit arithmetic for the layout converters and the data cache, and the power-of-two size
// histograms of the statistics record.
#include <cstdio>

#include "fsf/fsf_util.h"
#include "runtime/core/log.h"

// Division and remainder truncate toward zero, the remainder only for powers of two up to 65536,
// while IncIOStats counts sizes by floor(log2) and PrintIOStats lists the non-empty buckets.
int64_t l_div_ll_l(int64_t num, int32_t div) { return num / div; }

int32_t l_mod_ll_l(int64_t num, int32_t div)
{
    if (div > 0 && div <= 65536 && (div & (div - 1)) == 0)
        return static_cast<int32_t>(num % div);
    OSL_Log(LOG_LEVEL_PANIC, "blockio: bad mod:%d\n", div);
    return 0;
}

static const char *const kBucketLabel[FSF_HIST_USED] = {
    "1b", "2b", "4b", "8b", "16b", "32b", "64b", "128b", "256b", "512b", "1k", "2k",
    "4k", "8k", "16k", "32k", "64k", "128k", "256k", "512k", "1m", "2m", "4+m",
};

void IncIOStats(int32_t nbytes, int32_t *hist)
{
    if (nbytes <= 0)
        return;
    // Starting at the last bucket keeps everything from 4 MiB up there; 1000 stops at k = 9, since
    // 512 fits and 1024 does not.
    int k = FSF_HIST_USED - 1;
    while (k > 0 && (int64_t{1} << k) > nbytes)
        --k;
    __atomic_fetch_add(&hist[k], 1, __ATOMIC_RELAXED);   // transfers count side by side, unlocked
}

void PrintIOStats(char *buf, const int32_t *hist, int size)
{
    if (size <= 0)
        return;
    buf[0] = '\0';
    int len = 0;
    for (int k = 0; k < FSF_HIST_USED && len < size - 1; ++k) {
        if (hist[k] == 0)
            continue;
        int n = snprintf(buf + len, static_cast<size_t>(size - len), " %s:%d ", kBucketLabel[k], hist[k]);
        if (n < 0)
            break;
        // snprintf returns the untruncated length, so a cut entry ends the loop.
        len += n;
    }
}
