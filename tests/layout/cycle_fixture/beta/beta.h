#pragma once
#include <vector>
#include "gamma/gamma.h"
