// What only the user-space OS layer offers beyond runtime/core/osl.h: seams for the fixed files
// the share lookup reads, so tests never touch the real ones.
#pragma once

extern "C" {

// The ':'-separated smb.conf search list used when "CORVANE_SMBPATH" is not set; NULL restores
// CORVANE_SMB_SEARCH.
void osl_setSmbSearchList(const char *list);
// The password file of the [homes] fallback; NULL restores CORVANE_PASSWD.
void osl_setPasswdPath(const char *path);

// Looks the share name up in smb.conf files (and the password file for [homes]); 0 with the
// directory (at most 255 characters) in dir[256], or -1.
int sambaCheck(const char *name, char *dir);
int parseSmbConfFile(const char *file, const char *name, char *dir);

}
