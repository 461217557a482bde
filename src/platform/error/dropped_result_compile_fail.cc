// Must not compile in the clang build: the Result a call returns is dropped
// (see CMakeLists.txt).
#include "platform/error/error.h"

vd::platform::Result<int> Parse();

void PlantedDroppedResult() { Parse(); }
