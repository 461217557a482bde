// The program's module information record: its main package and module,
// between the two markers that CmdName looks for in the executable file.
// Linked as an object into the program (and the version tests), so the record
// is present even though nothing calls into this file.
#include <cstddef>

extern "C" {

extern const char vd_modinfo[];
extern const unsigned long vd_modinfo_len;

[[gnu::used]] const char vd_modinfo[] =
    "\x30\x77\xaf\x0c\x92\x74\x08\x02\x41\xe1\xc1\x07\xe6\xd6\x18\xe6"
    "path\tplov-veldrosin/cmd/plov-veldrosin\n"
    "mod\tplov-veldrosin\t(devel)\t\n"
    "\xf9\x32\x43\x31\x86\x18\x20\x72\x00\x82\x42\x10\x41\x16\xd8\xf2";
[[gnu::used]] const unsigned long vd_modinfo_len = sizeof(vd_modinfo) - 1;

}
