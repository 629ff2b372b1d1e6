// Symbol visibility of the host framework.
//
// The framework lives in the host process. Plug-ins are built with hidden
// visibility and link against nothing of the framework: their references to
// these classes and functions stay undefined and are bound to the host's
// definitions when the host loads them.
#pragma once

#define HOST_API __attribute__((visibility("default")))
