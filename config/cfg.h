// Corvaneconfig, the configuration tool of a client host: its main loop, its own commands, and
// fusing with the host's fuse semaphore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define CFG_LINE_BYTES     1024
#define CFG_REPLY_BYTES    65536
#define CFG_LOG_IDENT      "Corvaneconfig"
#define CFG_FUSESEM_KEY    50004

extern int g_fd;

int  CFG_Main(int argc, char **argv);
// Runs one command line; path, when given, is the whole argument of FUSE, UNFUSE or HOOK (a
// command made of the tool's arguments, where a mount point may hold blanks or '|').
int  processCommand(char *reply, int fd, const char *line, const char *path = nullptr);
void showReply(const char *reply);
int  cor_getLogLevel(void);

int  do_owner(char *reply, const char *dev, const char *newOwner, const char *info);
void displayOwnerList(const char *reply);
int  do_semClear(char *reply, int fd);
int  do_sem(char *reply, int fd, int up, int n);
int  do_shutdown(char *reply, int fd);
int  do_command(char *reply, int fd, const char *line);

// ---- Fusing ------------------------------------------------------------------------------------
struct FuseSemShm {
    unsigned char sem[48];   // process-shared semaphore, value 1 once initialised
    int32_t count;           // 0 until initialised, then 1 (2 while one process initialises it)
};
static_assert(sizeof(FuseSemShm) == 52);
static_assert(offsetof(FuseSemShm, count) == 48);

int  do_fuse(char *reply, int fd, const char *mountPoint);
int  do_unfuse(char *reply, int fd, const char *path);
int  do_hook(char *reply, int fd, const char *path);
int  findServerName(const char *mountPoint, std::string *host, std::string *share);
// The segment's key: the fixed key in a host; under a test root one of that root's own.
int  cfg_fuseSemKey(void);
FuseSemShm *init_semaphore(void);
void wait_semaphore(FuseSemShm *s);
void post_semaphore(FuseSemShm *s);
