// Each native module offers one function that binds its command bodies into the dispatcher.
// make_dispatcher() (command_bindings.cpp) calls every module's binder.
#pragma once

#include "lib/dispatcher.h"
