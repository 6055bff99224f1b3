// The log capture of the shared fixtures (support/TestSupport.h).
#pragma once

#include "support/TestSupport.h"
