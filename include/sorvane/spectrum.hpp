#pragma once
// Continuous decay-time distributions, everything at once: kernels, non-negative least
// squares, the regularised solve with its α search, and peaks.

#include "sorvane/spectrum/kernel.hpp"
#include "sorvane/spectrum/nnls.hpp"
#include "sorvane/spectrum/peaks.hpp"
#include "sorvane/spectrum/regularised.hpp"
