#pragma once

#include <string>

namespace vd::vdtest {

// Makes a namespace whose default route leads over a veth link to
// `<subnet>.2` (the namespace holds `<subnet>.1/24`; the address sits in a
// second namespace), with every packet to `<subnet>.2` dropped by nftables on
// its way out, so a dial there gets no answer at all and a send fails with
// EPERM. Then reruns this test binary inside it with `inside_env` set and the
// filter Inside.*, and deletes both namespaces whatever happens. Call it as
// the whole body of a test: it skips without root, ip or nft, and inside the
// namespace (where `inside_env` is set).
void RunInsideDroppedLink(const std::string& name_prefix, const char* inside_env, const std::string& subnet);

}  // namespace vd::vdtest
