// The tools' addresses moved to the tools' library: tools/Endpoint.h. This name stays until the
// last include of it goes.
#pragma once

#include "tools/Endpoint.h"
