// The input format of the request server's fuzz target, shared with the seed writer.
#pragma once

// Ends each datagram of an input.
#define FUZZ_DGRAM_END "\xF0SPDGRAM\x0F"
