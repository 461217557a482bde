/*
 * Gives the error that Reconfig callers compare against its single definition.
 */
#include "wgengine/engine.h"

namespace vd::wgengine {

const platform::Error ErrNoConfigChanges = platform::NewError("no changes made to Engine config");

}  // namespace vd::wgengine
