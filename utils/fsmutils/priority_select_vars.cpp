// Exported tuning of the priority select.
#include "priority_select.h"

u32 num_pending_nodes = 100;
