#include "shortcuts/state.h"
