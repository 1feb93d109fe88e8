// Result building: the attribute tree as the host struct array.
#pragma once

#include <cstddef>

#include "base/base.h"

// Large value buffers are handed over to the host rather than copied, so the
// records lose their `data`; convert a tree once, just before releasing it.
hvArray* attrsToStruct(Attr* head);
// The same result from a list that registry.attrs names, each record
// released as soon as it is converted, so the tree and the result are not
// both whole at once; the slot names what is left throughout, none at the
// end.
hvArray* attrsToStructReleasing(Attr* head);
