// Fixed paths of the system. Every emulated host has its own copy of each (its own mount
// namespace), so the code uses them as they stand.
#pragma once

#define CORVANE_DIR            "/opt/Corvane"
#define CORVANE_LIBDIR         "/opt/Corvane/lib"
#define CORVANE_LOGLEVEL_FILE  "/opt/Corvane/loglevel.txt"
#define CORVANE_DEVICES_FILE   "/opt/Corvane/devices.txt"
#define CORVANE_CONFIG_FILE    "/opt/Corvane/Corvaneconfig.txt"
#define CORVANE_SMB_SEARCH     "/usr/local/samba/lib/smb.conf:/opt/samba/lib/smb.conf:/opt/Corvane/smb.conf:/etc/sfw/smb.conf"

#define CORVANE_FSMOD_DEVICE   "/devices/pseudo/corvanefsmod@0:character"
#define CORVANE_UFSMOD_DEVICE  "/devices/pseudo/corvaneufsmod@0:character"

#define CORVANE_MNTTAB         "/etc/mnttab"
#define CORVANE_HOSTS          "/etc/hosts"
#define CORVANE_PASSWD         "/etc/passwd"
#define CORVANE_MESSAGES       "/var/adm/messages"
#define CORVANE_KSYMS          "/dev/ksyms"
#define CORVANE_RDSK_DIR       "/dev/rdsk"
#define CORVANE_DSK_DIR        "/dev/dsk"
#define CORVANE_MD_RDSK_DIR    "/dev/md/rdsk"

#define CORVANE_NM             "/usr/ccs/bin/nm"
#define CORVANE_FORMAT         "/usr/sbin/format"
#define CORVANE_FORMAT_LOCK    "/tmp/corfmt.dat"

#define CORVANE_MDC_PORT       5501
