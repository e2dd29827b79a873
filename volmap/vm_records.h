// The shared records libvolmap fills and the block-map module's request records.
#pragma once

#include "corvane/fserrors.h"
#include "corvane/ufsmod.h"
#include "corvane/volinfo.h"

constexpr int VM_VOLINFO_HEAD = VOLINFO_HEADSIZE;
constexpr int VM_FSDISK_SIZE = static_cast<int>(sizeof(FSDisk));
constexpr int VM_MAP_HEAD = FSMAPINFO_HEADSIZE;
