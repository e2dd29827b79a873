// The settings and statistics records: the records of the core used until start-up, the
// defaults, and the whole-record copies that every setting command and control request uses.
#include "fsf/fsf_config.h"

#include <cstring>

#include "runtime/core/cormem.h"

namespace {
CorvaneConfig dontUse_config;
CorvaneStats  dontUse_stats;
}

CorvaneConfig *g_CorvaneConfig = &dontUse_config;
CorvaneStats  *g_CorvaneStats  = &dontUse_stats;

void fsf_setConfigDefaults(CorvaneConfig *cfg)
{
    cfg->initialized   = 1;
    cfg->hyper1        = 65536;
    cfg->hyper2        = 100LL * 1024 * 1024;
    cfg->readLease     = 3600000;
    cfg->writeLease    = 3600000;
    cfg->tacitClose    = 0;
    cfg->renew         = 10000;
    cfg->updateSize    = 7000;
    cfg->nEofs         = 2;
    cfg->eofDelay      = 1000;
    if (cfg->logLevel == 0)
        cfg->logLevel  = 2;
    cfg->logFile[0]    = '\0';
    cfg->hsmDelay      = 10000;
    cfg->hsmRetries    = 360;
    cfg->zfill         = 1;
    cfg->fakeIO        = 0;
    cfg->pio           = 0;
    cfg->pioThreads    = 5;
    cfg->minRead       = 0;
    cfg->minWrite      = 0;
    cfg->accum         = 0;
    cfg->lanTimeout    = 15;
    cfg->lanRetries    = 20;
    cfg->spPort        = 5501;
    cfg->getMapOnOpen  = 1;
    cfg->maxCachedMaps = 0;
    cfg->mapCacheTime  = 30000;
    cfg->ioq           = 30;
    cfg->ndma          = 16;
    cfg->multiPath     = 0;
    cfg->syncIO        = 0;
    cfg->blockLuns     = 0;
    cfg->blockLunFile[0] = '\0';
    cfg->cacheOff      = 0;
    cfg->onFailure     = FSF_ONFAIL_ERROR;
    std::strcpy(cfg->fuseExclude, "-");
    std::strcpy(cfg->hyperExclude, "-");
    std::strcpy(cfg->cacheExclude, "-");
    std::strcpy(cfg->forceInclude, "-");
    cfg->maxUnaligned  = 2 * 1024 * 1024;
}

int fsf_getConfig(CorvaneConfig *out)
{
    std::memcpy(out, g_CorvaneConfig, sizeof *out);
    return 0;
}

// The live counters are skipped rather than saved and put back, so a count made while the
// copy is written is never lost either.
int fsf_setConfig(const CorvaneConfig *in)
{
    CorvaneConfig *c = g_CorvaneConfig;
    if (c == in)
        return 0;
    std::memcpy(c, in, offsetof(CorvaneConfig, mapsInCache));
    std::memcpy(&c->ioq, &in->ioq, offsetof(CorvaneConfig, cacheConfig) - offsetof(CorvaneConfig, ioq));
    std::memcpy(&c->cacheConfig, &in->cacheConfig, offsetof(CacheConfig, initialized));
    c->cacheConfig.MaxMemory = in->cacheConfig.MaxMemory;
    return 0;
}

int fsf_getStats(CorvaneStats *out)
{
    std::memcpy(out, g_CorvaneStats, sizeof *out);
    int used = 0, other = 0;
    cormem_stats(&used, &other);
    out->memInUse = used;
    out->memFree = 0;
    return 0;
}

int fsf_setStats(const CorvaneStats *in)
{
    if (in != g_CorvaneStats)
        std::memcpy(g_CorvaneStats, in, sizeof *in);
    return 0;
}
