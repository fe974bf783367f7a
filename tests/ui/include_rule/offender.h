#pragma once

// A sample for the include-rule check: the first include is a view and must
// be listed, the second is state code and must not.

#include "ui/components/modal.h"
#include "ui/state/runs.h"
