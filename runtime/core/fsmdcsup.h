// VolInfo and FSMapInfo: translation from a foreign byte order and log dumps.
// The translations are called by the reply translations of spsup.h, and only for a foreign
// datagram. avail is the number of valid bytes from the record's start; counts from the wire
// (nDisks, nExtents) are followed only over whole entries inside it (and, for a VolInfo,
// inside its msgLen). Nothing outside avail is read or changed.
#pragma once

#include "corvane/volinfo.h"

extern "C" {

void FSMDCSUP_TransVolInfo(VolInfo *vi, int avail);
void FSMDCSUP_TransFSDisk(FSDisk *d);
void FSMDCSUP_TransFSSystem(FSSystem *s);
void FSMDCSUP_TransMapInfo(FSMapInfo *m, int avail);
void FSMDCSUP_TransCompactExtent(CompactExtent *e);
void FSMDCSUP_TransSimpleExtent(SimpleExtent *e);
void FSMDCSUP_TransVerboseExtent(VerboseExtent *e);

// Dumps at level SP, one line per field.
void FSMDCSUP_DumpVolInfo(const VolInfo *vi, int avail);
void FSMDCSUP_DumpFSDisk(const FSDisk *d);
void FSMDCSUP_DumpFSMapInfo(const FSMapInfo *m, int avail);
void FSMDCSUP_DumpCompactExtent(const CompactExtent *e);
void FSMDCSUP_DumpSimpleExtent(const SimpleExtent *e);
void FSMDCSUP_DumpVerboseExtent(const VerboseExtent *e);

// Each byte as "%02X ", trailing zeros and the last blank included; buf needs 3 * count + 1.
char *FSMDCSUP_DiskIdToString(const unsigned char *bytes, int count, char *buf);

}

// 0 when the record's head and every entry its count names lie whole inside avail bytes (and,
// for a VolInfo, inside msgLen); -1 otherwise, so a receiver can refuse a record whose count
// points past what arrived. A map of a kind no record has is not judged by its count, nor a
// VolInfo whose vendorStatus is set: it carries an error text instead of disks, whatever
// nDisks says, and only its head is judged.
int FSMDCSUP_CheckVolInfo(const VolInfo *vi, int avail);
int FSMDCSUP_CheckMapInfo(const FSMapInfo *m, int avail);

// Entries of a record that lie whole inside avail bytes (and, for a VolInfo, inside msgLen),
// counted as the records stand in memory (after any translation). A VolInfo with vendorStatus
// set has none.
int FSMDCSUP_DisksInside(const VolInfo *vi, int avail);
int FSMDCSUP_ExtentsInside(const FSMapInfo *m, int avail);
