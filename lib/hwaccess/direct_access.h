// The direct-port back-end: the common family (hw_access.h) on the processor's own port
// instructions, no firmware service in between.
#pragma once

#include "hwaccess/hw_access.h"
