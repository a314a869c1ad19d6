#pragma once
#include "core/missing.h"
