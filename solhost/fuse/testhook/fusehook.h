// Requests of the FUSE tests' hook module (solhost_fusehook.so), device
// /devices/pseudo/solhost_fusehook@0:ctl. The module patches a type's operations table, as a
// driver hooks a file system, and logs each hooked call: "op comm pid detail".
#pragma once

#define FH_HOOK 1       // char name[32] of the type: hook its open, close, create, read, write,
                        // space, setattr, ioctl
#define FH_UNHOOK 2     // put the saved words back
#define FH_LOG 3        // char[FH_LOGSIZE]: the log as text, one call a line
#define FH_CLEAR 4      // empty the log
#define FH_SLOWREAD 5   // int: reads sleep (interruptibly, at most 20 s) before they run
#define FH_LOGSIZE 16384
