// The plug-in's one exported function: the loader runs it when the host
// loads the plug-in, and it hands the owner match to the host.
#include "owner.h"

extern "C" __attribute__((visibility("default"))) void _init() { register_match(&owner_descriptor); }
