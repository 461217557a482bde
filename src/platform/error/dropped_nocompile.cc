// Dropped results the clang build refuses: each case below is compiled on its
// own at build time (vd_nocompile in cmake/vd.cmake) and must fail with the
// error named after "expect:"; case 0 is the control and must compile. Only
// the types are marked; the functions themselves are not.
#include "platform/error/error.h"

vd::platform::Error Flush();
vd::platform::Result<int> Parse();

#if VD_NOCOMPILE_CASE == 0  // the control: one handled, one discarded visibly
int PlantedDrop() {
  if (vd::platform::Error err = Flush()) return -1;
  (void)Parse();  // only the call's effect matters here
  return 0;
}
#elif VD_NOCOMPILE_CASE == 1  // expect: ignoring return value of function declared with 'nodiscard' attribute
int PlantedDrop() {
  Flush();
  return 0;
}
#elif VD_NOCOMPILE_CASE == 2  // expect: ignoring return value of function declared with 'nodiscard' attribute
int PlantedDrop() {
  Parse();
  return 0;
}
#endif
