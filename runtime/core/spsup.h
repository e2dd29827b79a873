// SP message bodies: translation from a foreign byte order and log dumps.
// Each routine takes the datagram start and the number of its bytes that are valid (what was
// received, at most the buffer). A translation does nothing when byteOrder reads 1 and
// otherwise translates the body's fields that lie inside len, once; the header is left to
// LANSUP_TransLanHeader. Counts inside embedded records are followed only over whole entries
// inside len.
#pragma once

#include "corvane/sp.h"

extern "C" {

// Requests (controller side).
void SPSUP_TransLanGetVolume(void *dgram, int len);
void SPSUP_TransLanGetInitialMap(void *dgram, int len);
void SPSUP_TransLanGetExtendedMap(void *dgram, int len);
void SPSUP_TransLanSetSize(void *dgram, int len);
void SPSUP_TransLanClose(void *dgram, int len);

// Replies (client side), with the embedded VolInfo or FSMapInfo. These three return 0, or -1
// when the embedded record is cut or its count (nDisks, nExtents) names entries past the
// datagram (judged in either byte order, after any translation): the caller refuses such a
// reply instead of reading entries that never arrived. A VolInfo whose vendorStatus is set
// has no disks, only its error text.
int  SPSUP_TransLanGetVolumeResp(void *dgram, int len);
int  SPSUP_TransLanGetInitialMapResp(void *dgram, int len);
int  SPSUP_TransLanGetExtendedMapResp(void *dgram, int len);
void SPSUP_TransLanSetSizeResp(void *dgram, int len);
void SPSUP_TransLanCloseResp(void *dgram, int len);

// Dumps the message at level SP, chosen by functionCode: 1 to 5 the request, -1 to -5 the
// reply, anything else nothing. Meant for datagrams in this host's byte order.
void SPSUP_DumpMessage(const void *dgram, int len);

}
