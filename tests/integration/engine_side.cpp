// The engine's side of the integration tests (Windows headers only).
#include "engine_harness_impl.h"
