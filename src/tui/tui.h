// The terminal framework: keys, messages, commands and the program loop.
#pragma once

#include "tui/key.h"
#include "tui/msg.h"
#include "tui/program.h"
