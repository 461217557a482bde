// Must not compile in the clang build: the Error a call returns is dropped
// (see CMakeLists.txt). Only the type is marked; Flush itself is not.
#include "platform/error/error.h"

vd::platform::Error Flush();

void PlantedDroppedError() { Flush(); }
