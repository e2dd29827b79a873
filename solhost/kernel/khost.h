// Inside the kernel host: what its parts share. Not for modules.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "solhost/kernel/ddi.h"
#include "solhost/kernel/vnode.h"

namespace khost {

// ----- paths ------------------------------------------------------------------------------
// Every fixed path of the kernel host lies under this root ("" in an emulated host, where the
// paths stand as they are; a directory in tests that run without their own mount namespace).
extern std::string g_root;
std::string rootPath(const std::string &path);
int mkdirs(const std::string &dir, mode_t mode);   // like mkdir -p; 0 or errno

// ----- processes and call contexts ----------------------------------------------------------
struct Module;

// One process with device calls in flight or threads in the kernel host.
struct Proc {
  proc_t p{};        // what modules see (curproc, prfind)
  int pidfd = -1;
  int interruptedCalls = 0;   // under pidlock
  ~Proc();
};

// The context of one thread working in the kernel host on behalf of a process: a device call
// or a thread the module started. Module code reaches it through the thread-local current().
struct Ctx {
  std::shared_ptr<Proc> proc;      // NULL for the host's own threads
  cred_t *cred = nullptr;          // one hold
  Module *mod = nullptr;           // the module whose code runs
  bool isCall = false;             // a device call: signals of the caller interrupt its sleeps
  std::atomic<int> interrupted{0};
  std::mutex sleepLock;            // guards sleepWord against the waker
  uint32_t *sleepWord = nullptr;   // the futex word an interruptible sleep waits on
  std::map<int, file_t *> files;   // getf of this call, by the caller's descriptor
  ~Ctx();
};

Ctx *current();
// dst = src for len bytes of the host's own memory; 0, or -1 when an address is bad.
int kcopy(void *dst, const void *src, size_t len);
void setCurrent(Ctx *c);
// Marks c interrupted (killed: the caller went away) and wakes its interruptible sleep.
void interrupt(Ctx *c, bool killed);
// Registers an interruptible sleep on word (NULL to end it); answers whether the context is
// already interrupted (then the sleeper must not sleep).
bool sleepBegin(uint32_t *word);
void sleepEnd();
bool interrupted();

// The process record of pid (made on first use), with a fresh pidfd; NULL when pid is gone.
std::shared_ptr<Proc> procFor(pid_t pid);
// Credentials of pid read from /proc, falling back to uid/gid; one hold.
cred_t *credOf(pid_t pid, uid_t uid, gid_t gid);
void releaseCallFiles(Ctx *c);
void callEnded(Ctx *c);   // an interrupted call takes its pending signal along

// ----- modules ----------------------------------------------------------------------------
struct MinorNode {
  std::string name;
  std::string path;       // the socket's path (under the root)
  minor_t minor = 0;
  int listenFd = -1;
};

struct dev_info_impl;

struct Module {
  int id = 0;
  std::string name;       // driver name: the file's base name without ".so"
  std::string path;
  std::string file;       // what was loaded: path, or its private copy
  major_t major = 0;
  void *handle = nullptr;
  int memfd = -1;         // a private copy loaded when a former load stayed mapped
  int (*init)() = nullptr;
  int (*fini)() = nullptr;
  int (*info)(struct modinfo *) = nullptr;
  struct modlinkage *linkage = nullptr;
  struct dev_ops *ops = nullptr;
  dev_info_t *dip = nullptr;
  bool attached = false;
  bool removed = false;   // mod_remove succeeded: no new opens or calls
  std::vector<MinorNode> nodes;       // under g_devLock
  int connections = 0;                // under g_devLock: live device connections
  int inflight = 0;                   // under g_devLock: calls running in module code
  int closing = 0;                    // under g_devLock: of them, closes of ended connections
  std::atomic<int> threads{0};        // threads started by the module and still running
  std::atomic<int> vopCalls{0};       // vnode calls running in the module's code
  bool unloading = false;             // under g_modLock: _fini ran, the host waits for its code to idle
};

// ----- vnode calls in module code ---------------------------------------------------------
// Each vnode call finds the module whose code its table word points into and counts itself in
// vopCalls while it runs; g_vopEntering counts calls between reading the word and counting.
extern std::atomic<int> g_vopEntering;
void codeRangeAdd(Module *m, uintptr_t lo, uintptr_t hi);
void codeRangeRemove(Module *m);
Module *moduleOfCode(const void *fn);
bool tablesPointInto(Module *m);   // a word of some type's table still points into m's code

extern std::mutex g_modLock;          // the module table; taken before g_devLock
extern std::mutex g_devLock;          // nodes, connections, calls
extern std::vector<std::unique_ptr<Module>> g_modules;
extern thread_local Module *t_loading;   // the module whose _init/_fini runs in this thread

std::string modLoad(const std::string &path, int &err);
std::string modUnload(const std::string &nameOrId, int &err);
std::string modList();

// ----- devices ----------------------------------------------------------------------------
int devStart();                                   // the dispatcher thread
void devAddNode(Module *m, const MinorNode &n);   // under g_devLock
void devWake();
void devRemoveNodes(Module *m);                   // under g_devLock

// ----- the file-system layer --------------------------------------------------------------
// Vnodes of types over host files, by the backing file and the mount (vfsp NULL: any mount).
vnode_t *vnHostFind(vfs_t *vfsp, dev_t dev, ino_t ino);
// Enters a vnode for the host file st under vfsp with its descriptor fd (taken when the vnode
// is new: answer 1; on 0 another caller's vnode is given and the caller keeps fd and data).
int vnHostEnter(vfs_t *vfsp, const struct stat &st, vtype_t type, dev_t rdev, void *data, const char *path,
                int fd, vnode_t **vpp);
vtype_t vtypeOf(mode_t m);
mode_t ifmtOf(vtype_t t);   // the S_IF bits of a vnode type (0 for VNON and VBAD)
// Permissions of the types that decide them themselves (their files are reached as root's).
// What cr may do (mode: VREAD, VWRITE, VEXEC) to a file with attributes va (type, mode, uid,
// gid): 0 or EACCES. The super-user may do anything but run a file nobody may run; no cr is
// the kernel's own call.
int accessOf(const vattr_t &va, int mode, const cred_t *cr);
// Whether cr may take an entry out of the directory with attributes dir: write and search it,
// and in a sticky one own the directory or the entry (entryOwner, asked only then).
int mayUnlink(const vattr_t &dir, const cred_t *cr, const std::function<int(uid_t *)> &entryOwner);
// Whether cr may change what vap asks for on a file with attributes cur.
int maySetattr(const vattr_t &cur, const vattr_t *vap, const cred_t *cr);
// The types registered with a claim, in number order; answers how many (out holds 32).
int claimers(const solhost_fstype **out);
// The vnode for the host file open as fd (stat st), reached by a caller's descriptor: a device
// becomes specfs, a file under an emulated mount's backing directory that mount's, one under
// the root the root type's, others NULL (the caller falls back to the per-device local vfs).
vnode_t *vnOfHostFile(int fd, const struct stat &st, int *err);
// The vnode of a claiming type for the host file open (readable) as fd, held; NULL when no type
// claims it (*err set when one failed). path becomes its v_path.
vnode_t *vnClaimed(int fd, const struct stat &st, const char *path, int *err);
// specfs vnode of the device open as fd (host st_rdev hostdev), held; NULL with *err.
vnode_t *specvpOfFd(dev_t hostdev, int fd, const char *path, int *err);
// The process 0 record: the host's own threads work for it.
proc_t *proc0();

// ----- messages ---------------------------------------------------------------------------
std::string msgRing();
void msgClear();
void msgOpen();   // the node name for the lines, and /var/adm/messages under the root

// ----- memory and time test seams ---------------------------------------------------------
extern std::atomic<int64_t> g_lboltOffset;
extern std::atomic<int> g_kmemFail;   // the next g_kmemFail KM_NOSLEEP allocations fail
extern std::atomic<int> g_minorFail;  // the next g_minorFail ddi_create_minor_node calls fail
extern std::atomic<int> g_threadFail; // the next g_threadFail thread_create calls fail
bool takeFailure(std::atomic<int> &counter);   // true (and one less) while the counter is above 0

// ----- symbols ----------------------------------------------------------------------------
int ksymsWrite(const std::string &path);   // 0 or errno

// ----- control ----------------------------------------------------------------------------
// The control socket is bound first (so a second kernel host for the same root stops before it
// touches anything) and answers only once the kernel host is ready.
int controlBind(int &fd);
// Binds the Unix socket fd at path with the given mode from the start (never looser); 0 or errno.
int bindNode(int fd, const std::string &path, mode_t mode);
int controlServe(int fd);
std::string control(const std::string &cmd, int &err);

}  // namespace khost
