// Messages between the user-side device calls (solhost/user/dev.h) and the kernel host.
//
// A device node is a SOCK_SEQPACKET socket; one connection is one open of the device (forked
// processes share it, as they share a descriptor; the driver's close runs when the last holder
// has closed it and no call is left). Every call is one DEVP_Request on the connection with the
// caller's SCM_CREDENTIALS and, as SCM_RIGHTS, one end of a fresh socket pair: the reply
// channel. The kernel host answers with one DEVP_Reply on it; while waiting, the caller sends
// DEVP_INTR on it when a signal interrupted its wait. A reply channel closed by the caller
// means the caller is gone.
//
// The control socket (DEVP_CONTROL_PATH) carries text commands, one per message, and answers
// one text message: "<errno> <text>"; 0 is success.
#pragma once

#include <cstddef>
#include <cstdint>

#define DEVP_MAGIC 0x56444853u          // "SHDV"
#define DEVP_CONTROL_PATH "/devices/.solhost-kernel"
#define DEVP_DEVICES_DIR "/devices"
#define DEVP_MAX_CONTROL 65536          // largest control message or reply

enum DEVP_Op : uint32_t {
  DEVP_OPEN = 1,
  DEVP_READ = 2,
  DEVP_WRITE = 3,
  DEVP_IOCTL = 4,
  DEVP_INTR = 5,     // on the reply channel only
};

struct DEVP_Request {
  uint32_t magic;
  uint32_t op;
  int32_t flag;      // DEVP_OPEN: FREAD/FWRITE/... of the open
  int32_t otyp;      // DEVP_OPEN: open type (OTYP_CHR)
  int32_t cmd;       // DEVP_IOCTL: command
  int32_t pad;
  uint64_t addr;     // DEVP_IOCTL: argument; DEVP_READ/WRITE: buffer address in the caller
  uint64_t len;      // DEVP_READ/WRITE: byte count
  uint64_t reserved;
};
static_assert(sizeof(DEVP_Request) == 48);
static_assert(offsetof(DEVP_Request, cmd) == 16 && offsetof(DEVP_Request, addr) == 24 &&
              offsetof(DEVP_Request, len) == 32);

struct DEVP_Reply {
  uint32_t magic;
  int32_t result;    // the driver's result: 0, an errno value, or a negative code
  int64_t value;     // ioctl: *rvalp; read/write: bytes moved
};
static_assert(sizeof(DEVP_Reply) == 16 && offsetof(DEVP_Reply, value) == 8);

struct DEVP_Intr {
  uint32_t magic;
  uint32_t op;       // DEVP_INTR
};
static_assert(sizeof(DEVP_Intr) == 8);
