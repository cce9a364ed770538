// The task board's records and interfaces as the rest of the service sees them: the records the
// application context and the HTTP API read, the per-root task store and the template store, the
// operations the application context calls, and the runner interfaces through which the board
// calls back into the application context.
//
// Each concept has its header (records.h, stores.h, runner.h, service.h); this one includes them
// all.
#pragma once

#include "server/internal/kanban/records.h"
#include "server/internal/kanban/runner.h"
#include "server/internal/kanban/service.h"
#include "server/internal/kanban/stores.h"
