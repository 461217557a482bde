/*
 * Decides from two environment variables; any non-empty GITHUB_ACTIONS, even "false", settles it
 * before CI is read.
 */
#include "util/cibuild/cibuild.h"

#include <cstdlib>
#include <cstring>

namespace vd::cibuild {

bool On() {
  const char* gha = std::getenv("GITHUB_ACTIONS");
  if (gha != nullptr && *gha != '\0') return true;
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace vd::cibuild
