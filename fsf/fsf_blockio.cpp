// Block I/O dispatch: one block-aligned transfer becomes a canonical map by the volume's layout,
// every piece is judged by its validity and counted, the map is trimmed to the request, and the
// pieces go to the parallel per-disk layer or to the platform's serial transfer.
#include <cstring>

#include "fsf/fsf_blockio.h"
#include "fsf/fsf_config.h"
#include "runtime/core/cormem.h"
#include "runtime/core/log.h"

namespace {

// The physIO histogram bucket of one piece: floor(log2 n), the last bucket for 4 MiB and more.
// Stands in for IncIOStats of the 64-bit helpers until it lands in fsf_util.h.
void countPiece(int32_t n)
{
    if (n <= 0 || !g_CorvaneStats)
        return;
    int b = 0;
    while (b < 22 && (n >> (b + 1)) != 0)
        b++;
    __atomic_fetch_add(&g_CorvaneStats->physIO[b], 1, __ATOMIC_RELAXED);   // statistics: no lock
}

} // namespace

extern "C" int32_t GetCanonicalRegion(VolInfo *vol, const FSMapInfo *map, int64_t offset, int64_t nBytes,
                                      FSMapInfo **out)
{
    if (offset < map->fileOffset || offset + nBytes > map->fileOffset + map->fileBytes)
        return BLOCKIO_E_OUTSIDEMAP;
    *out = nullptr;
    auto *cmap = static_cast<FSMapInfo *>(cormem_memalign(8, BLOCKIO_CMAP_BYTES, "GCRR"));
    if (!cmap)
        return BLOCKIO_E_CMAPNOMEM;
    int32_t capacity = BLOCKIO_CMAP_BYTES, rc;
    switch ((uint32_t)vol->GlomType) {
    case FS_GLOM_SIMPLE:
    case FS_GLOM_CONCAT:
    case FS_GLOM_NTSTRIPE:
    case FS_GLOM_UFSSTRIPE:
        rc = ufs_ntfs_FSConvertMap(vol, map, cmap, &capacity, offset, nBytes);
        break;
    case FS_GLOM_SAM:
        rc = FS_SamConvertMap(vol, map, cmap, &capacity, offset, nBytes);
        break;
    case FS_GLOM_VELTLVM_RAID0:
        rc = FS_VELTLVMConvertMap(vol, map, cmap, &capacity, offset, nBytes);
        break;
    default:
        cormem_free(cmap);
        return BLOCKIO_E_LAYOUT;
    }
    *out = cmap;
    return rc;
}

extern "C" int32_t blockio_parallelBlockIO(const BlockIORequest *request)
{
    BlockIORequest req = *request;
    const int64_t nBytes = (int64_t)req.addr.count;
    OSL_Log(LOG_LEVEL_PHYSIO, "blockio: offset:%lld nBytes:%lld vaddr:%p\n", (long long)req.offset,
            (long long)nBytes, req.addr.addr);

    FSMapInfo *cmap = nullptr;
    int32_t rc = GetCanonicalRegion(req.vol, req.map, req.offset, nBytes, &cmap);
    if (rc == -1)
        rc = BLOCKIO_E_CMAPFULL;
    if (rc == 0) {
        if (req.log)
            req.log("blockIO: built Canonical map, nExtents:%d\n", cmap->nExtents);
        VerboseExtent *p = FSMapInfo_VerboseExtents(cmap);
        const int n = cmap->nExtents;
        if (req.op == BLOCKIO_WRITE)
            for (int i = 0; i < n && rc == 0; i++) {
                if (p[i].validity == FS_VALIDITY_HOLE)
                    rc = BLOCKIO_E_WRITEHOLE;
                else if (p[i].validity == FS_VALIDITY_READONLY)
                    rc = BLOCKIO_E_NOTWRITABLE;
            }
        for (int i = 0; i < n && rc == 0; i++) {
            countPiece((int32_t)p[i].nBytes);
            int v = p[i].validity;
            if (v == FS_VALIDITY_OK)
                continue;
            if (v == FS_VALIDITY_OFFLINE)
                rc = BLOCKIO_E_OFFLINE;
            else if (req.op == BLOCKIO_READ && v == FS_VALIDITY_READONLY)
                continue;
            else if (req.op == BLOCKIO_READ && v == FS_VALIDITY_HOLE)
                rc = BLOCKIO_E_READHOLE;
            else
                rc = BLOCKIO_E_VALIDITY;
        }
        if (rc == 0) {
            int64_t sum = 0;
            for (int i = 0; i < n; i++) {
                sum += p[i].nBytes;
                if (sum >= nBytes) {
                    if (req.log)
                        req.log("blockio: Trimming extent %d, taking away:%lld\n", i, (long long)(sum - nBytes));
                    p[i].nBytes -= sum - nBytes;
                    cmap->fileBytes -= sum - nBytes;
                    cmap->nExtents = i + 1;
                    cmap->msgLen = FSMAPINFO_HEADSIZE + (i + 1) * (int)sizeof(VerboseExtent);
                    break;
                }
            }
            // Pieces that all lie on one disk gain nothing from a worker.
            bool spread = false;
            for (int i = 1; i < cmap->nExtents && !spread; i++)
                spread = p[i].VolumeOrdinal != p[0].VolumeOrdinal;
            if (req.vol->nDisks > 1 && spread && g_CorvaneConfig && g_CorvaneConfig->pio) {
                rc = stripeio_doIO(&req, cmap);
                if (rc != 0)
                    rc = blockio_doIO_cb(&req, cmap);
            } else {
                rc = blockio_doIO_cb(&req, cmap);
            }
        }
    }
    if (cmap)
        cormem_free(cmap);
    if (req.log)
        req.log("blockIO: Returning:%d\n", rc);
    return rc;
}
