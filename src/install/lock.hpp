#pragma once
// The lock lives in core, where removal can take it too; install code keeps its include.

#include "core/lock.hpp"
