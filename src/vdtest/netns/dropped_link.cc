#include "vdtest/netns/dropped_link.h"

#include <gtest/gtest.h>

#include "vdtest/netns/topology.h"

namespace vd::vdtest {

void RunInsideDroppedLink(const std::string& name_prefix, const char* inside_env, const std::string& subnet) {
  if (std::string why = CannotRunNamespaceTests(inside_env, {"ip", "nft"}); !why.empty()) GTEST_SKIP() << why;
  const std::string dropped = subnet + ".2";
  Topology t(name_prefix);
  // The node's namespace reaches the dropped address over a veth link that
  // carries its default route (the node's sockets bind to that link).
  ASSERT_TRUE(t.Add({"", "p"}));
  ASSERT_TRUE(t.Link("", "v0", "p", "v1"));
  ASSERT_TRUE(t.Ip("", "addr add " + subnet + ".1/24 dev v0\nlink set v0 up\nroute add default via " + dropped + "\n"));
  ASSERT_TRUE(t.Ip("p", "addr add " + dropped + "/24 dev v1\nlink set v1 up\n"));
  ASSERT_TRUE(t.Exec("", {"nft", "-f", "-"},
                     "table inet vdtest {\n"
                     "  chain out {\n"
                     "    type filter hook output priority 0;\n"
                     "    ip daddr " + dropped + " drop\n"
                     "  }\n"
                     "}\n"));
  t.RunInside("", {std::string(inside_env) + "=1"}, "Inside.*");
}

}  // namespace vd::vdtest
