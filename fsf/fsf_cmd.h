// The configuration command language, the SYNCIO serialising lock and the fused-volume list.
#pragma once

#include <cstdint>
