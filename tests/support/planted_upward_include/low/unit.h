#pragma once
#include "high/engine.h"
