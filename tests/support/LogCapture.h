// The log capture of the test suites lives with the other shared fixtures.
#pragma once

#include "support/TestSupport.h"
