// The client core's one public header: what the driver and the tests call, and the callbacks
// (*_cb) the platform must supply.
#pragma once

// ---- settings, statistics, command language, locks, arithmetic, map utilities, volume list ----
// Settings and statistics records, fsf_setConfigDefaults (for fsf_initialize) and the
// whole-record copies.
#include "fsf/fsf_config.h"
// The reader/writer lock sharedsem, 64-bit arithmetic, size histograms, map utilities.
#include "fsf/fsf_util.h"
// The command language (fsf_processConfig), the SYNCIO lock bigALock, the fused-volume list.
// Callers that are not root (ghost files opened by other users) run commands through
// fsf_processConfigAs without FSF_CMD_ROOT: the interpreter then answers only the reports and
// refuses every command that changes a setting or names a file. A ghost write runs inside a
// fused transfer, which may hold bigALock: it passes FSF_CMD_INXFER. bigALock is defined with
// the interpreter; fsf_initialize creates it with fsf_syncIOInit().
#include "fsf/fsf_cmd.h"

// ---- LAN and SP client, fused mounts, open files, map cache, ghost files ----
#include "fsf/fsf_client.h"

// ---- block I/O, converters, alignment, parallel I/O ----
// The request of one fused transfer, the alignment layer (directIO, directIO_eofWrite), the
// block I/O dispatch with its canonical maps and converters, and the parallel per-disk layer
// with its pools (stripeio_Initialize at core start, stripeio_Shutdown at core stop).
#include "fsf/fsf_blockio.h"

// ---- fused read/write, direct I/O, data cache ----
// fsf_read and fsf_write with the zero fill and the size bookkeeping, the direct-I/O driver
// (fsf_directIO), and the per-file data cache (cache_init at the platform's start-up).
#include "fsf/fsf_rw.h"
