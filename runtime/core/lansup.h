// The lanheader of every SP datagram: byte-order test, translation and log lines.
// Every routine takes the datagram and the number of its bytes that are valid (what was
// received, at most the buffer); nothing outside them is read or changed.
#pragma once

#include "corvane/sp.h"

extern "C" {

// True when the datagram came from a host of the other byte order (its byteOrder does not
// read 1 here). A datagram too short to hold byteOrder is taken as native.
int LANSUP_IsForeign(const void *dgram, int len);

// Translates the numeric header fields when the datagram is foreign; byteOrder stays as it
// is, so a second call restores the foreign order.
void LANSUP_TransLanHeader(void *dgram, int len);

// functionCode, length, messageID, revision and result at level SP.
void LANSUP_DumpLanHeader(const void *dgram, int len);
// The same lines under a title, at level Print.
void LANSUP_PrintLanHeader(const void *dgram, int len);

}

// Copy of the header with the bytes that were not received read as 0.
lanheader LANSUP_HeaderCopy(const void *dgram, int len);
