// Status codes carried on the wire or returned across subsystems. Codes of different spaces
// overlap (the header result 6/8, the transport's 6/9, body results), so a value means
// something only together with where it was found.
#pragma once

// Header result of the 48-byte error reply.
#define FS_E_MSGLENGTH        6     // request length below 48
#define FS_E_NOHANDLER        8     // no handler for the function code

// Body results of replies.
#define FS_E_PARTIAL          1     // map covers only part of the range; usable
#define FS_E_NOSHARE          3     // share name maps to no directory
#define FS_E_NOMEM            5     // out of memory
#define FS_E_DISKSMISSING     10    // not all disks of the volume were found
#define FS_E_IVPARAM          203   // invalid parameter
#define FS_E_UNKNOWN_OFFSET   204   // the map does not cover the offset asked for
#define FS_E_INVALID_MAP      205   // the map is not usable
#define FS_E_NOLIBRARY        405   // no back-end answers for the volume or file
#define FS_E_NOFILENAME       406   // GetInitialMap without a file name after the share
#define FS_E_INVALID_KEY      407   // lease key unknown
#define FS_E_FAILED           408   // general failure
#define FS_E_NOLEASE          409   // the lease was not renewed
#define FS_E_NODISKS          (-124) // volume description lists no disk
#define FS_E_OSLEVEL          (-125) // back-end could not set up its block-map module
#define FS_E_NOSPACE          (-332) // holes where data had to go: volume may be full
#define FS_E_REDOVOL          (-380) // client must refresh its volume description
#define FS_E_CORQ_QKILLED     (-391) // request queue to the client daemon is dead

// Rejections the client makes on its own when a reply does not fit its request.
#define FS_E_MSGID            (-600) // messageID differs from the request's
#define FS_E_FUNCTION         (-601) // functionCode is not the request's negated
#define FS_E_OVERFLOW         (-602) // length exceeds what could be received
