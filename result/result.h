// Result building: the attribute tree as the host struct array.
#pragma once

#include <cstddef>

#include "host/host.h"
#include "parse/parse.h"

hvArray* attrsToStruct(const Attr* head);
hvArray* createAttrStruct(std::size_t count);
