// FSUNI strings: arrays of UTF-16 code units ended by a 0 unit, as every path and share name
// travels on the wire; conversions to and from NUL-terminated UTF-8.
//
// A wire field may hold no 0 unit at all. The *_n forms take the field's size in units and
// never read past it; use them for anything that came off the network. The plain forms scan
// to the 0 unit and are meant for strings this process built itself.
// Sources need not be aligned.
#pragma once

#include "corvane/fstypes.h"

extern "C" {

// Units before the 0 unit.
int fsunilength(const FSUNI *s);
// Units before the 0 unit, at most maxUnits.
int fsunilength_n(const FSUNI *s, int maxUnits);

// Copies at most roomBytes/2 - 1 units and a 0 unit; roomBytes >= 2.
FSUNI *fsunicpy(FSUNI *dst, const FSUNI *src, int roomBytes);
FSUNI *fsunicpy_n(FSUNI *dst, const FSUNI *src, int roomBytes, int srcUnits);

// UTF-16 to NUL-terminated UTF-8, cut to roomBytes (>= 1); the last sequence may be cut.
char *fsuni2mb(char *dst, const FSUNI *src, int roomBytes);
char *fsuni2mb_n(char *dst, const FSUNI *src, int roomBytes, int srcUnits);

// UTF-8 text to a 0-terminated FSUNI string in roomUnits (>= 1) units. When the text is not
// valid UTF-8 or needs more than roomUnits - 1 units, the destination holds the units
// converted before the fault, 0-terminated.
FSUNI *mb2fsuni(FSUNI *dst, const char *src, int roomUnits);

// count units to UTF-8 in roomBytes; returns the bytes written without the NUL. Surrogate
// faults are logged and the units written as they are; this never fails.
int utf16array_to_utf8asciz(const FSUNI *src, int count, char *dst, int roomBytes);

// count bytes of UTF-8 to at most roomUnits - 1 units (room is left for a terminator, which
// is not written); returns the units written, or -1 for invalid UTF-8 or too little room.
int utf8array_to_utf16asciz(const unsigned char *src, int count, FSUNI *dst, int roomUnits);

}
