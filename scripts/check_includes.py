#!/usr/bin/env python3
"""Checks the tree's include graph against its layers and declared targets.

  check_includes.py layers [ROOT]   no package under src/ includes one of a
                                    layer above its own (the map below);
                                    only tests use the shared fixtures
  check_includes.py deps [ROOT]     every include of another target's header is
                                    declared by the including file's target

ROOT is the source tree (default: this script's parent folder). Both print one
line per violation and exit 1 when there is any.

How `deps` reads the tree. The CMakeLists.txt files are the source of truth:
the vd_library, vd_test, vd_bench, vd_fuzz and vd_nocompile calls
(cmake/vd.cmake), plus plain add_executable/add_library and
target_link_libraries for the few targets made without the helpers. A header belongs to the library in its folder whose
sources share its stem (sys.h with sys_linux.cc), else to the library named
after its path (src/version/distro/distro.h to version_distro), else to the
folder's library named after the folder, else to the folder's only library.

An include is declared when the included header's library is reachable from
the including file's target through declared dependencies, transitively, the
way the build links them: a library's DEPS are visible to whoever depends on
it, its PRIVATE_DEPS only to its own sources. A header is compiled as part of
whatever includes it, so its own includes must be reachable through its
library's DEPS alone; a PRIVATE_DEPS package may appear only in .cc files.
Transitive rather than direct, so a package that states "vdtime" need not also
list the platform libraries vdtime's interface is made of; what it may not do
is reach a package that nothing on its side of the graph declares.

How `layers` reads the tree. LAYERS below is the house's map, lowest layer
first; a package (a folder with a CMakeLists.txt) sits in the layer of the
longest folder prefix that names it, and may include packages of its own
layer and of the layers below. Two exceptions: the record packages in
RECORDS, values that live beside the code that mostly uses them but that
lower layers carry too, may be included from the layer each names and above;
and the shared fixtures (FIXTURES) are for tests alone: the sources of test,
benchmark, fuzz and must-not-compile targets and the `_testing` libraries
beside the packages may include them, nothing else may. A folder the map does
not name counts as the top layer, so nothing placed below may include it.
"""

import os
import re
import sys
from dataclasses import dataclass, field

SOURCE_DIRS = ("src", "tests", "bench")
CODE_SUFFIXES = (".h", ".cc")
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
CALL_RE = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)[ \t]*\(")
HELPERS = {"vd_library": "", "vd_test": "_test", "vd_bench": "_bench", "vd_fuzz": "_fuzz", "vd_nocompile": "_nocompile"}
KEYWORDS = {"NAME", "SRCS", "DEPS", "PRIVATE_DEPS", "LABELS", "TIMEOUT", "CLANG"}
# Targets that only tests build: their files may use the shared fixtures.
TEST_SIDE_SUFFIXES = ("_test", "_bench", "_fuzz", "_nocompile", "_testing")

# The layers of src/, lowest first, each with the folders (relative to src/)
# whose packages it holds; a deeper folder overrides a shallower one.
LAYERS = (
    # What a standard library would supply.
    ("platform", ("platform",)),
    # Base utilities, the runtime environment and the data model: the
    # records every layer above exchanges (preferences, profiles, status,
    # the state store's keys and the stores themselves).
    ("base", ("util", "types", "syncs", "vdtime", "envknob", "atomicfile", "paths", "version", "hostinfo",
              "feature", "metrics", "health", "logpolicy", "veldcfg", "vka", "drive", "proxymap", "vdweb",
              "ipn", "ipn/apitype", "ipn/ipnstate", "ipn/store")),
    # Networking, the WireGuard device, the relay client and disco, the app
    # connector's routes learnt from DNS; the local API's socket transport;
    # the log uploader, which follows the network monitor, and its
    # transport; and the features whose hooks install a component of this
    # layer.
    ("net", ("net", "wireguard", "derp", "disco", "appc", "feature/portmapper", "safesocket", "logtail",
             "logpolicy/transport")),
    # The packet engine and the control client; proxy support, whose hooks
    # the control dial and the relay client call; and the answer to the
    # control client's c2n pings, which fills the client's slot; the flow
    # logger, which fills the engine's.
    ("engine", ("wgengine", "control", "feature/useproxy", "feature/c2n", "feature/netlog")),
    # The node backend, the local API and its client, the administration
    # API's client and the retries of its callers, the per-node registry;
    # the certificates, whose hooks the backend calls; and the exit-node
    # health extension, which the backend hosts.
    ("backend", ("ipn/ipnlocal", "ipn/ipnext", "ipn/ipnauth", "ipn/localapi", "client", "vdd", "util/authretry",
                 "feature/acme", "feature/exitnodehealth")),
    # The embedded node server and the sidecar; and the exchange of an OAuth
    # client secret for the server's auth key.
    ("node", ("vdnet", "sidecar", "feature/oauthkey")),
    # The programs and the shared test fixtures; also every folder not named
    # above.
    ("top", ("cmd", "vdtest")),
)
# Record packages that lie in a higher layer than some of their users: the
# layer from which on they may be included, and why they may be.
RECORDS = {
    "net/vdaddr": ("base", "the network's own address ranges, in the network map and the preferences"),
    "net/prefixtable": ("base", "IP ranges and sets, in the control protocol's filter rules"),
    "wgengine/filter/filtertype": ("base", "the filter's match rules, in the network map"),
    "wgengine/filter": ("net", "the packet filter, an immutable value the TUN wrapper holds and consults"),
    "control/controlknobs": ("net", "the switches control sets, read where each behaviour lives"),
}
FIXTURES = "vdtest"


@dataclass
class Target:
    name: str  # the CMake target name (vd_platform_json, platform_json_test)
    folder: str  # relative to the root
    is_library: bool
    srcs: list = field(default_factory=list)  # relative to the root
    deps: list = field(default_factory=list)  # target names, public
    private_deps: list = field(default_factory=list)
    lib_name: str = ""  # vd_library NAME, for header ownership

    @property
    def test_side(self):
        """Whether only tests build the target (a test, benchmark, fuzz or
        must-not-compile target, or a library of test helpers)."""
        return self.name.endswith(TEST_SIDE_SUFFIXES)


def calls(text):
    """Yields (command, [arguments]) for each call in a CMake file; quoted
    arguments come back whole, without their quotes."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "#":
            i = text.find("\n", i)
            if i < 0:
                return
            continue
        m = CALL_RE.match(text, i)
        if not m:
            i += 1
            continue
        args, word, depth, i = [], "", 1, m.end()
        while i < n and depth:
            c = text[i]
            if c == '"':
                end = text.find('"', i + 1)
                while end > 0 and text[end - 1] == "\\":
                    end = text.find('"', end + 1)
                end = n if end < 0 else end
                word += text[i + 1:end]
                i = end + 1
                continue
            if c == "#":
                i = text.find("\n", i)
                i = n if i < 0 else i
                continue
            if c in "()":
                depth += 1 if c == "(" else -1
            if c.isspace() or c in "()":
                if word:
                    args.append(word)
                word = ""
            else:
                word += c
            i += 1
        yield m.group(1), args


def target_name(ref):
    """The CMake target a dependency names, or None for outside libraries."""
    if ref.startswith("vd::"):
        return "vd_" + ref[4:]
    if ref.startswith("vd_"):
        return ref
    return None


def keyword_lists(args):
    lists, key = {}, None
    for a in args:
        if a in KEYWORDS:
            key = a
            lists.setdefault(key, [])
        elif key:
            lists[key].append(a)
    return lists


def read_targets(root):
    targets = {}
    aliases = {}
    for top in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files:
                continue
            folder = os.path.relpath(dirpath, root)
            with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                text = f.read()
            for cmd, args in calls(text):
                if cmd in HELPERS:
                    lists = keyword_lists(args)
                    name = lists.get("NAME", [""])[0]
                    is_lib = cmd == "vd_library"
                    t = Target(("vd_" + name) if is_lib else name + HELPERS[cmd], folder, is_lib, lib_name=name)
                    t.srcs = [os.path.normpath(os.path.join(folder, s)) for s in lists.get("SRCS", []) if "$" not in s]
                    public = [target_name(d) for d in lists.get("DEPS", [])]
                    private = [target_name(d) for d in lists.get("PRIVATE_DEPS", [])]
                    if is_lib:
                        t.deps, t.private_deps = [d for d in public if d], [d for d in private if d]
                    else:  # executables link everything privately
                        t.private_deps = [d for d in public + private if d]
                    targets[t.name] = t
                elif cmd in ("add_executable", "add_library") and args:
                    if "ALIAS" in args:
                        aliases[target_name(args[0]) or args[0]] = args[-1]
                        continue
                    srcs = [a for a in args[1:] if a not in ("OBJECT", "STATIC", "INTERFACE", "EXCLUDE_FROM_ALL") and "$" not in a]
                    targets[args[0]] = Target(args[0], folder, False,
                                              [os.path.normpath(os.path.join(folder, s)) for s in srcs])
                elif cmd == "target_link_libraries" and args:
                    t = targets.get(args[0])
                    if t:
                        t.private_deps += [d for d in map(target_name, args[1:]) if d]
    for t in targets.values():
        t.deps = [aliases.get(d, d) for d in t.deps]
        t.private_deps = [aliases.get(d, d) for d in t.private_deps]
    return targets


def code_files(root):
    for top in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if f.endswith(CODE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def includes(root, path):
    """(line number, included path) for each quoted include."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in INCLUDE_RE.finditer(text):
        yield text.count("\n", 0, m.start()) + 1, m.group(1)


def resolve(root, path, inc):
    """The file a quoted include names, as the compiler looks for it: beside
    the including file first, then rooted at src/."""
    for candidate in (os.path.join(os.path.dirname(path), inc), os.path.join("src", inc)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def package_folder(root, path):
    """The nearest folder at or above path's that has a CMakeLists.txt."""
    d = os.path.dirname(path)
    while d and not os.path.isfile(os.path.join(root, d, "CMakeLists.txt")):
        d = os.path.dirname(d)
    return d


def header_owner(root, header, targets):
    folder = package_folder(root, header)
    libs = [t for t in targets.values() if t.is_library and t.folder == folder]
    stem = os.path.splitext(os.path.basename(header))[0]
    for t in libs:
        for s in t.srcs:
            if os.path.dirname(s) == os.path.dirname(header):
                src_stem = os.path.splitext(os.path.basename(s))[0]
                if src_stem == stem or src_stem.startswith(stem + "_"):
                    return t.name
    path_name = os.path.dirname(header).split(os.sep, 1)[-1].replace(os.sep, "_").replace("-", "_")
    for t in libs:
        if t.lib_name == path_name:
            return t.name
    if len(libs) == 1:
        return libs[0].name
    return None


def visible(targets, start, with_private):
    """Targets whose headers start's sources (or, without private, its
    headers) may include: start plus everything its declarations reach."""
    t = targets[start]
    todo = list(t.deps) + (list(t.private_deps) if with_private else [])
    seen = {start}
    while todo:
        n = todo.pop()
        if n in seen or n not in targets:
            continue
        seen.add(n)
        todo.extend(targets[n].deps)
    return seen


def placement(folder):
    """The index in LAYERS of the layer that holds the package in folder
    (relative to src/), or None when the map does not name the folder."""
    best, index = -1, None
    for i, (_, prefixes) in enumerate(LAYERS):
        for p in prefixes:
            if (folder == p or folder.startswith(p + "/")) and len(p) > best:
                best, index = len(p), i
    return index


def layer_of(folder):
    """The layer of folder's package: its placement, else the top."""
    index = placement(folder)
    return len(LAYERS) - 1 if index is None else index


def layer_index(name):
    return next(i for i, (n, _) in enumerate(LAYERS) if n == name)


def src_folder(root, path):
    """The package folder of a file under src/, relative to src/ with "/"."""
    return os.path.relpath(package_folder(root, path), "src").replace(os.sep, "/")


def check_layers(root):
    """Includes between packages under src/ against LAYERS, RECORDS and the
    fixtures' rule (the module's text says how)."""
    targets = read_targets(root)
    test_side = {s for t in targets.values() if t.test_side for s in t.srcs}
    problems = []
    for path in code_files(root):
        if not path.startswith("src" + os.sep):
            continue
        if path.endswith(".h"):
            owner = header_owner(root, path, targets)
            is_test = owner is not None and targets[owner].test_side
        else:
            is_test = path in test_side
        folder = src_folder(root, path)
        mine = layer_of(folder)
        for line, inc in includes(root, path):
            inc_path = resolve(root, path, inc)
            # An include of no file is the deps rule's to report; its text
            # still says which package it means.
            dep = src_folder(root, inc_path) if inc_path else os.path.dirname(inc)
            if dep == folder:
                continue
            fixture = dep == FIXTURES or dep.startswith(FIXTURES + "/")
            if fixture and (is_test or folder == FIXTURES or folder.startswith(FIXTURES + "/")):
                continue
            if fixture:
                problems.append(f"{path}:{line}: the {LAYERS[mine][0]} layer includes \"{inc}\" of the test "
                                f"fixtures, which are above it and for tests alone")
                continue
            theirs = layer_of(dep)
            if theirs <= mine or (dep in RECORDS and layer_index(RECORDS[dep][0]) <= mine):
                continue
            where = "not placed by the layer map, so in" if placement(dep) is None else "in"
            problems.append(f"{path}:{line}: the {LAYERS[mine][0]} layer includes \"{inc}\" of {dep} ({where} "
                            f"the {LAYERS[theirs][0]} layer), which is above it")
    return problems


def check_deps(root):
    targets = read_targets(root)
    users = {}
    for t in targets.values():
        for s in t.srcs:
            users.setdefault(s, []).append(t.name)
    problems = []
    for path in code_files(root):
        if path.endswith(".h"):
            owner = header_owner(root, path, targets)
            if owner is None:
                if path.startswith("src" + os.sep):
                    problems.append(f"{path}: no library in {package_folder(root, path)} owns this header")
                continue
            scopes = [(owner, False)]
        else:
            scopes = [(t, True) for t in users.get(path, [])]
        for scope, with_private in scopes:
            reach = visible(targets, scope, with_private)
            for line, inc in includes(root, path):
                inc_path = resolve(root, path, inc)
                if inc_path is None:
                    problems.append(f"{path}:{line}: \"{inc}\" is neither beside the file nor under src/")
                    continue
                if not inc.endswith(".h"):
                    continue
                dep = header_owner(root, inc_path, targets)
                if dep is None or dep in reach:
                    continue
                how = "its library's DEPS" if not with_private else "its target's DEPS or PRIVATE_DEPS"
                problems.append(f"{path}:{line}: includes \"{inc}\" of {dep.removeprefix('vd_')}, "
                                f"which {how} do not declare ({scope})")
    return problems


def main(argv):
    if len(argv) not in (2, 3) or argv[1] not in ("layers", "deps"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    root = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = (check_layers if argv[1] == "layers" else check_deps)(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the {argv[1]} rule", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
