#include "alpha/alpha.h"
