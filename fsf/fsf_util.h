// Small building blocks of the client core: the reader/writer lock, 64-bit arithmetic, the size
// histograms of the statistics record and the block-map utilities.
#pragma once

#include <cstdint>
