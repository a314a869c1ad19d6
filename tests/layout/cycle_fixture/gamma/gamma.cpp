#include "gamma/gamma.h"

#include "alpha/alpha.h"
