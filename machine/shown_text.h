// The guest's message lines escape text as every host line does.
#pragma once
#include "text/shown_text.h"
