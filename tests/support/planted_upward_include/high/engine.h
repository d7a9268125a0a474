#pragma once
#include "low/unit.h"
