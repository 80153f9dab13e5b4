// Moved to testing/; this name stays only until the last tests that use it follow.
#pragma once

#include "testing/eventually.h"
