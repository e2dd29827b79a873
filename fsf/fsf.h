// The client core's one public header: what the driver and the tests call, and the callbacks
// (*_cb) the platform must supply.
#pragma once

// ---- settings, statistics, command language, locks, arithmetic, map utilities, volume list ----

// ---- LAN and SP client, fused mounts, open files, map cache, ghost files ----
