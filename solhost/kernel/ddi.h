// The kernel interfaces a driver module of the kernel host calls: module linkage, device
// entry points, soft state, minor nodes, kernel memory, locks, threads, time, console
// messages, user-memory copies and the calling process.
//
// A module includes "solhost/kernel/ddi.h" (and "solhost/kernel/vnode.h" for getf and
// vnodes) instead of the Solaris DDI headers. The declarations are this platform's own;
// names follow what driver code expects, values are the platform's. C++ only.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>      // before the flags below: it defines Linux values under the same names
#include <sys/types.h>
#include <sys/uio.h>

#include "solhost/kernel/solerrno.h"

// ----- error numbers ----------------------------------------------------------------------
// The kernel's numbers where they differ from Linux's (solerrno.h translates at the edges).
#undef ENOMSG
#undef EIDRM
#undef EDEADLK
#undef ENOLCK
#undef ECANCELED
#undef ENOTSUP
#undef EDQUOT
#undef EBADMSG
#undef ENAMETOOLONG
#undef EOVERFLOW
#undef EILSEQ
#undef ENOSYS
#undef ELOOP
#undef ERESTART
#undef ENOTEMPTY
#undef ENOTSOCK
#undef EOPNOTSUPP
#undef EADDRINUSE
#undef EADDRNOTAVAIL
#undef ENETUNREACH
#undef ECONNRESET
#undef ENOBUFS
#undef ENOTCONN
#undef ETIMEDOUT
#undef ECONNREFUSED
#undef EHOSTUNREACH
#undef EALREADY
#undef EINPROGRESS
#undef ESTALE
#undef EDEADLOCK
#undef EWOULDBLOCK
#define ENOMSG 35
#define EIDRM 36
#define EDEADLK 45
#define EDEADLOCK 56
#define ENOLCK 46
#define ECANCELED 47
#define ENOTSUP 48
#define EDQUOT 49
#define EBADMSG 77
#define ENAMETOOLONG 78
#define EOVERFLOW 79
#define EILSEQ 88
#define ENOSYS 89
#define ELOOP 90
#define ERESTART 91
#define ENOTEMPTY 93
#define ENOTSOCK 95
#define EOPNOTSUPP 122
#define EADDRINUSE 125
#define EADDRNOTAVAIL 126
#define ENETUNREACH 128
#define ECONNRESET 131
#define ENOBUFS 132
#define ENOTCONN 134
#define ETIMEDOUT 145
#define ECONNREFUSED 146
#define EHOSTUNREACH 148
#define EALREADY 149
#define EINPROGRESS 150
#define ESTALE 151
#define EWOULDBLOCK EAGAIN

// ----- basic types -------------------------------------------------------------------------
typedef int64_t offset_t;         // 64-bit file offset
typedef uint64_t u_offset_t;
typedef uint32_t uint_t;
typedef uint16_t ushort_t;
typedef uint8_t uchar_t;
typedef uint32_t minor_t;
typedef uint32_t major_t;
typedef int pri_t;
typedef int64_t hrtime_t;
typedef struct iovec iovec_t;     // iov_base, iov_len

// dev_t is the Linux 64-bit dev_t; inside the kernel host it carries major << 32 | minor.
#define NBITSMINOR64 32
#define MAXMIN64 0xffffffffu
inline minor_t getminor(dev_t d) { return (minor_t)(d & MAXMIN64); }
inline major_t getmajor(dev_t d) { return (major_t)((uint64_t)d >> NBITSMINOR64); }
inline dev_t makedevice(major_t maj, minor_t min) { return (dev_t)(((uint64_t)maj << NBITSMINOR64) | min); }

struct dev_info;
typedef struct dev_info dev_info_t;   // one attached instance (opaque)
struct cred;
typedef struct cred cred_t;
struct proc;
typedef struct proc proc_t;
struct kthread;
typedef struct kthread kthread_t;
struct buf;                           // strategy's argument: this platform never calls strategy
struct aio_req;                       // aread/awrite argument: never called either
struct pollhead;
struct modinfo;                       // _info's argument
struct bus_ops;

// ----- results and flags ------------------------------------------------------------------
#define DDI_SUCCESS 0
#define DDI_FAILURE (-1)
#define DDI_PROBE_DONTCARE 0
#define DDI_PROBE_FAILURE 2
#define DDI_PROBE_SUCCESS 1

typedef enum { DDI_ATTACH = 0, DDI_RESUME = 1, DDI_PM_RESUME = 2 } ddi_attach_cmd_t;
typedef enum { DDI_DETACH = 0, DDI_SUSPEND = 1, DDI_PM_SUSPEND = 2, DDI_HOTPLUG_DETACH = 3 } ddi_detach_cmd_t;
typedef enum { DDI_INFO_DEVT2DEVINFO = 0, DDI_INFO_DEVT2INSTANCE = 1 } ddi_info_cmd_t;
typedef enum { DDI_RESET_FORCE = 0 } ddi_reset_cmd_t;
typedef enum { PROP_LEN = 0, PROP_LEN_AND_VAL_BUF = 1, PROP_LEN_AND_VAL_ALLOC = 2, PROP_EXISTS = 4 } ddi_prop_op_t;
#define DDI_PROP_NOT_FOUND 1

// open types (otyp of open and close)
#define OTYP_BLK 0
#define OTYP_MNT 1
#define OTYP_CHR 2
#define OTYP_SWP 3
#define OTYP_LYR 4

// file mode flags (flag of open/close, mode of ioctl), with the kernel's values
#undef FNDELAY
#undef FAPPEND
#undef FNONBLOCK
#undef FSYNC
#define FREAD 0x01
#define FWRITE 0x02
#define FNDELAY 0x04
#define FAPPEND 0x08
#define FSYNC 0x10
#define FNONBLOCK 0x80
#define FTRUNC 0x200
#define FKIOCTL 0x80000000   // ioctl arg is a kernel address: ddi_copyin/out copy with memcpy

// node types for ddi_create_minor_node
#define DDI_PSEUDO "ddi_pseudo"

// ----- device entry points ----------------------------------------------------------------
// The signatures of every cb_ops and dev_ops slot.
typedef int (*solhost_open_t)(dev_t *devp, int flag, int otyp, cred_t *credp);
typedef int (*solhost_close_t)(dev_t dev, int flag, int otyp, cred_t *credp);
typedef int (*solhost_strategy_t)(struct buf *bp);
typedef int (*solhost_print_t)(dev_t dev, char *str);
typedef int (*solhost_dump_t)(dev_t dev, caddr_t addr, long blkno, int nblk);
typedef int (*solhost_rw_t)(dev_t dev, struct uio *uiop, cred_t *credp);
typedef int (*solhost_ioctl_t)(dev_t dev, int cmd, intptr_t arg, int mode, cred_t *credp, int *rvalp);
typedef int (*solhost_devmap_t)(dev_t dev, void *dhp, offset_t off, size_t len, size_t *maplen, uint_t model);
typedef int (*solhost_mmap_t)(dev_t dev, off_t off, int prot);
typedef int (*solhost_segmap_t)(dev_t dev, off_t off, void *asp, caddr_t *addrp, off_t len, uint_t prot,
                                uint_t maxprot, uint_t flags, cred_t *credp);
typedef int (*solhost_chpoll_t)(dev_t dev, short events, int anyyet, short *reventsp, struct pollhead **phpp);
typedef int (*solhost_prop_op_t)(dev_t dev, dev_info_t *dip, ddi_prop_op_t prop_op, int mod_flags, char *name,
                                 caddr_t valuep, int *lengthp);
typedef int (*solhost_aio_t)(dev_t dev, struct aio_req *aio, cred_t *credp);
typedef int (*solhost_getinfo_t)(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **resultp);
typedef int (*solhost_identify_t)(dev_info_t *dip);
typedef int (*solhost_probe_t)(dev_info_t *dip);
typedef int (*solhost_attach_t)(dev_info_t *dip, ddi_attach_cmd_t cmd);
typedef int (*solhost_detach_t)(dev_info_t *dip, ddi_detach_cmd_t cmd);
typedef int (*solhost_reset_t)(dev_info_t *dip, ddi_reset_cmd_t cmd);
typedef int (*solhost_power_t)(dev_info_t *dip, int component, int level);

// nodev, nulldev and nochpoll fit any slot: each converts to a function of the slot's type that
// answers ENXIO (nodev, nochpoll) or 0 (nulldev).
template <int V>
struct solhost_stub {
  template <class R, class... A>
  static R answer(A...) { return static_cast<R>(V); }
  template <class R, class... A>
  using fn = R (*)(A...);
  template <class R, class... A>
  constexpr operator fn<R, A...>() const { return &answer<R, A...>; }
};
inline constexpr solhost_stub<ENXIO> nodev{};
inline constexpr solhost_stub<0> nulldev{};
inline constexpr solhost_stub<ENXIO> nochpoll{};

extern "C" int ddi_prop_op(dev_t dev, dev_info_t *dip, ddi_prop_op_t prop_op, int mod_flags, char *name,
                           caddr_t valuep, int *lengthp);

#define D_NEW 0x00
#define D_MP 0x20
#define D_64BIT 0x200
#define CB_REV 1
#define DEVO_REV 3

struct cb_ops {
  solhost_open_t cb_open;
  solhost_close_t cb_close;
  solhost_strategy_t cb_strategy;
  solhost_print_t cb_print;
  solhost_dump_t cb_dump;
  solhost_rw_t cb_read;
  solhost_rw_t cb_write;
  solhost_ioctl_t cb_ioctl;
  solhost_devmap_t cb_devmap;
  solhost_mmap_t cb_mmap;
  solhost_segmap_t cb_segmap;
  solhost_chpoll_t cb_chpoll;
  solhost_prop_op_t cb_prop_op;
  void *cb_str;          // STREAMS table: always NULL here
  int cb_flag;           // D_MP ...
  int cb_rev;
  solhost_aio_t cb_aread;
  solhost_aio_t cb_awrite;
};

struct dev_ops {
  int devo_rev;
  int devo_refcnt;
  solhost_getinfo_t devo_getinfo;
  solhost_identify_t devo_identify;
  solhost_probe_t devo_probe;
  solhost_attach_t devo_attach;
  solhost_detach_t devo_detach;
  solhost_reset_t devo_reset;
  struct cb_ops *devo_cb_ops;
  struct bus_ops *devo_bus_ops;
  solhost_power_t devo_power;
};

// ----- module linkage ---------------------------------------------------------------------
struct mod_ops {
  int mo_kind;           // 1 = driver
};
extern "C" struct mod_ops mod_driverops;

struct modldrv {
  struct mod_ops *drv_modops;
  const char *drv_linkinfo;     // the module's description
  struct dev_ops *drv_dev_ops;
};

#define MODREV_1 1
#define MODMAXLINK 7
struct modlinkage {
  int ml_rev;
  void *ml_linkage[MODMAXLINK];  // modldrv pointers, NULL-terminated
};

struct modinfo {
  int mi_info;
  int mi_id;
  char mi_name[64];
  char mi_msinfo[128];
};

// A module exports (with C linkage) int _init(void), int _fini(void), int _info(struct modinfo *).
// The ELF names _init and _fini belong to the C runtime's start files of every shared object,
// so the entry points keep their names in the source and get these symbols instead.
#define _init solhost_module_init
#define _fini solhost_module_fini
#define _info solhost_module_info
extern "C" {
int mod_install(struct modlinkage *ml);   // 0, or an errno value
int mod_remove(struct modlinkage *ml);    // 0; EBUSY while a device of the module is open or in a call
int mod_info(struct modlinkage *ml, struct modinfo *mi);  // non-zero
}

// ----- instances, soft state, minor nodes -------------------------------------------------
extern "C" {
int ddi_get_instance(dev_info_t *dip);
void *ddi_get_driver_private(dev_info_t *dip);
void ddi_set_driver_private(dev_info_t *dip, void *data);
void ddi_report_dev(dev_info_t *dip);
// Makes the node /devices/pseudo/<module>@<instance>:<name> (a socket of mode 0600 reached with
// the user-side dev_* calls). spec_type S_IFCHR or S_IFBLK.
int ddi_create_minor_node(dev_info_t *dip, const char *name, int spec_type, minor_t minor_num,
                          const char *node_type, int flag);
void ddi_remove_minor_node(dev_info_t *dip, const char *name);   // NULL: all of the instance's nodes
const char *ddi_driver_name(dev_info_t *dip);

int ddi_soft_state_init(void **state_p, size_t size, size_t n_items);  // 0 or an errno value
void ddi_soft_state_fini(void **state_p);
int ddi_soft_state_zalloc(void *state, int item);                     // DDI_SUCCESS / DDI_FAILURE
void *ddi_get_soft_state(void *state, int item);                     // NULL when none
void ddi_soft_state_free(void *state, int item);
}

// ----- kernel memory ----------------------------------------------------------------------
// kmem_free must be given the size of the allocation: a wrong size is reported as a panic
// message and ends the kernel host (it is always a module fault).
#define KM_SLEEP 0
#define KM_NOSLEEP 1
extern "C" {
void *kmem_alloc(size_t size, int flag);    // KM_NOSLEEP may answer NULL
void *kmem_zalloc(size_t size, int flag);
void kmem_free(void *buf, size_t size);
}

// ----- locks ------------------------------------------------------------------------------
// All three may live in zero-filled memory without an init call (zero = unlocked / no waiters /
// count 0). Each fits in the storage the kernel layer reserves for it (ksema_t: 8 bytes).
typedef enum { MUTEX_ADAPTIVE = 0, MUTEX_SPIN = 1, MUTEX_DRIVER = 4, MUTEX_DEFAULT = 6 } kmutex_type_t;
typedef enum { CV_DEFAULT = 0, CV_DRIVER = 1 } kcv_type_t;
typedef enum { SEMA_DEFAULT = 0, SEMA_DRIVER = 1 } ksema_type_t;
typedef enum { RW_DRIVER = 2, RW_DEFAULT = 4 } krw_type_t;

typedef struct kmutex {
  uint32_t m_state;      // 0 free, 1 taken, 2 taken with waiters
  uint32_t m_owner;      // thread id of the holder
} kmutex_t;
typedef struct kcondvar {
  uint32_t cv_seq;
  uint32_t cv_waiters;
} kcondvar_t;
typedef struct ksema {
  int32_t s_count;
  uint32_t s_seq;
} ksema_t;
static_assert(sizeof(kmutex_t) == 8 && sizeof(kcondvar_t) == 8 && sizeof(ksema_t) == 8);

extern "C" {
void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t type, void *arg);
void mutex_destroy(kmutex_t *mp);
void mutex_enter(kmutex_t *mp);
void mutex_exit(kmutex_t *mp);
int mutex_tryenter(kmutex_t *mp);          // non-zero when taken
int mutex_owned(const kmutex_t *mp);       // non-zero when the calling thread holds it

void cv_init(kcondvar_t *cvp, const char *name, kcv_type_t type, void *arg);
void cv_destroy(kcondvar_t *cvp);
void cv_wait(kcondvar_t *cvp, kmutex_t *mp);
int cv_wait_sig(kcondvar_t *cvp, kmutex_t *mp);                  // 0 when the caller was signalled
clock_t cv_timedwait(kcondvar_t *cvp, kmutex_t *mp, clock_t abstime);  // -1 at abstime (lbolt ticks)
clock_t cv_timedwait_sig(kcondvar_t *cvp, kmutex_t *mp, clock_t abstime);  // 0 signalled, -1 timed out
void cv_signal(kcondvar_t *cvp);
void cv_broadcast(kcondvar_t *cvp);

void sema_init(ksema_t *sp, uint_t count, const char *name, ksema_type_t type, void *arg);
void sema_destroy(ksema_t *sp);
void sema_p(ksema_t *sp);                  // uninterruptible
int sema_p_sig(ksema_t *sp);               // 0 taken; 1 the caller was signalled (not taken)
int sema_tryp(ksema_t *sp);                // 1 taken, 0 not
void sema_v(ksema_t *sp);
int sema_held(ksema_t *sp);                // non-zero when the count is 0 or below
}

// ----- threads and time -------------------------------------------------------------------
#define TS_RUN 2
#define minclsyspri 60
#define maxclsyspri 99
#define HZ 100
extern "C" {
extern int hz;
// Starts fn(arg) at once. The thread belongs to pp (the calling process when pp is NULL or
// curproc): its copyin/copyout reach that process's memory. NULL when no thread could be made.
kthread_t *thread_create(caddr_t stk, size_t stksize, void (*fn)(void *), void *arg, size_t len, proc_t *pp,
                         int state, pri_t pri);
void thread_exit(void) __attribute__((noreturn));
void delay(clock_t ticks);
clock_t drv_usectohz(clock_t usec);
clock_t drv_hztousec(clock_t ticks);
clock_t ddi_get_lbolt(void);               // ticks since boot (+ the test offset)
int64_t ddi_get_lbolt64(void);
hrtime_t gethrtime(void);
}
#define lbolt (ddi_get_lbolt())

// ----- console messages -------------------------------------------------------------------
// Each message goes to /var/adm/messages and into an in-memory ring (the control command
// "msgs" reads it). A leading '!' (log only) or '^' (console only) is dropped.
#define CE_CONT 0
#define CE_NOTE 1
#define CE_WARN 2
#define CE_PANIC 3
#define CE_IGNORE 4
extern "C" {
void cmn_err(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vcmn_err(int level, const char *fmt, va_list ap);
}

// ----- the calling process's memory -------------------------------------------------------
// copyin/copyout act on the memory of the process on whose behalf the thread runs (the caller
// of the device entry point, or the owner of a thread_create thread): 0, or -1 for a bad address
// (drivers answer EFAULT). ddi_copyin/ddi_copyout take the ioctl mode: with FKIOCTL they copy
// kernel memory.
extern "C" {
int copyin(const void *uaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, void *uaddr, size_t len);
int ddi_copyin(const void *from, void *to, size_t len, int mode);
int ddi_copyout(const void *from, void *to, size_t len, int mode);
}

// ----- uio --------------------------------------------------------------------------------
typedef enum uio_rw { UIO_READ = 0, UIO_WRITE = 1 } uio_rw_t;
typedef enum uio_seg { UIO_USERSPACE = 0, UIO_SYSSPACE = 1, UIO_USERISPACE = 2 } uio_seg_t;
typedef struct uio {
  iovec_t *uio_iov;
  int uio_iovcnt;
  offset_t uio_loffset;
  uio_seg_t uio_segflg;
  uint16_t uio_fmode;
  uint16_t uio_extflg;
  offset_t uio_limit;
  ssize_t uio_resid;
} uio_t;
#define uio_offset uio_loffset
extern "C" {
// Moves n bytes between kernel buffer p and the uio (UIO_READ: p to the uio's buffers); 0 or EFAULT.
int uiomove(void *p, size_t n, uio_rw_t rw, uio_t *uio);
// Advances the uio by n bytes (at most its resid) without moving any.
void uioskip(uio_t *uio, size_t n);
}

// ----- credentials and the calling process ------------------------------------------------
#define SOLHOST_NGROUPS 32
struct cred {
  uint32_t cr_ref;
  uid_t cr_uid, cr_ruid, cr_suid;
  gid_t cr_gid, cr_rgid, cr_sgid;
  uint32_t cr_ngroups;
  gid_t cr_groups[SOLHOST_NGROUPS];
};

typedef struct { uint32_t __sigbits[2]; } k_sigset_t;   // bit (n-1) for signal n
inline int sigisempty(const k_sigset_t *s) { return s->__sigbits[0] == 0 && s->__sigbits[1] == 0; }
inline int sigismember(const k_sigset_t *s, int sig) {
  return sig > 0 && sig <= 64 && ((s->__sigbits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1);
}

#define MAXCOMLEN 16
struct user {
  char u_comm[MAXCOMLEN + 1];      // the process's command name
};

#define SKILLED 0x0100             // p_flag: the process was killed (its device call's peer went away)
#define SEXITING 0x0200            // p_flag: the process is exiting
struct proc {
  pid_t p_pid;
  uint32_t p_flag;
  k_sigset_t p_sig;                // pending signals: set while a call of the process is interrupted
  cred_t *p_cred;
  struct user p_user;
};
#define PTOU(p) (&(p)->p_user)

extern "C" {
extern kmutex_t pidlock;
proc_t *solhost_curproc(void);     // the process this thread works for (NULL for the host's own)
proc_t *prfind(pid_t pid);         // a process with a call in flight or a thread in the host; NULL
pid_t ddi_get_pid(void);
cred_t *solhost_curcred(void);
cred_t *crget(void);               // zero-filled, one reference
cred_t *crdup(cred_t *cr);         // a private copy with one reference
void crhold(cred_t *cr);
void crfree(cred_t *cr);
uid_t crgetuid(const cred_t *cr);
uid_t crgetruid(const cred_t *cr);
gid_t crgetgid(const cred_t *cr);
gid_t crgetrgid(const cred_t *cr);
int crgetngroups(const cred_t *cr);
const gid_t *crgetgroups(const cred_t *cr);
extern cred_t *kcred;            // the kernel's own credentials (root)
}
#define curproc (solhost_curproc())
#define CRED() (solhost_curcred())
