// Result building: the attribute tree as the host struct array.
#pragma once

#include <cstddef>

#include "host/hv/hv.h"
#include "parse/parse.h"

// Large value buffers are handed over to the host rather than copied, so the
// records lose their `data`; convert a tree once, just before releasing it.
hvArray* attrsToStruct(Attr* head);
hvArray* createAttrStruct(std::size_t count);
