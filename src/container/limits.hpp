#pragma once
// container::UnpackLimits, what reading one file's containers may cost, lives
// with every other hostile-input budget in extractor/limits.hpp.

#include "extractor/limits.hpp"
