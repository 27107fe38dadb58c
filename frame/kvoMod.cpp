#include "kvoMod.h"
