#pragma once
#include "sorvane/fit/engine/varpro.hpp" // moved to the fit engine; this path keeps working
