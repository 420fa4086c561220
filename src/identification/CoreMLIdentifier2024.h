#pragma once

// CoreMLIdentifier2024 is declared beside CoreMLIdentifier: the two differ only in their
// generation's hierarchy.
#include "identification/CoreMLIdentifier.h"
