#!/usr/bin/env python3
"""Checks that every arrow between the project's rooms points down.

A room is a folder of the tree (the longest matching prefix of ROOMS). A file
may include, and a target may link, only what its own room holds and what the
rooms named in its row of ROOMS hold. Test code (any file or target under a
folder named "tests") may also use testing/ and its own room's tests, never
another room's tests. Generated headers (Foo.h from Foo.idl) belong to the
room of their IDL file. docs/architecture.md explains the layers.

    check_layers.py [--root DIR]

prints one line per violation and exits 1 when there is any, 0 otherwise.
"""
import argparse
import os
import re
import sys

# The platform's areas, bottom up: each may use the areas below it and
# nothing above. Public headers (platform/include/platform/...) belong to the
# area named in PLATFORM_HEADERS; code above the platform may include only
# them, never an area's internal headers.
PLATFORM_AREAS = ["base", "win32", "text", "registry", "com", "oleauto", "typelib", "atl", "xml"]
PLATFORM_HEADERS = {
    "base": ["types.h", "hresult.h", "utf.h", "guard.h"],
    "win32": ["handle.h", "sync.h", "clock.h", "files.h", "module.h", "paths.h", "process.h", "sysinfo.h",
              "commctrl.h"],
    "text": ["strings.h", "locale_ids.h", "messages.h", "resources.h"],
    "registry": ["registry.h"],
    "com": ["guid.h", "unknwn.h", "objidl.h", "com.h"],
    # windows.h gathers what code above the layer uses; nothing inside includes it.
    "oleauto": ["oaidl.h", "oleauto.h", "windows.h"],
    "typelib": ["typelib.h", "typelib_data.h"],
    "atl": ["atl.h", "atl/"],
    "xml": ["msxml.h"],
}
PUBLIC = "platform/include/platform/"

# room -> the rooms it may use (besides itself). Listed bottom-up.
ROOMS = {
    **{f"platform/src/{area}": [f"platform/src/{lower}" for lower in PLATFORM_AREAS[:i]]
       for i, area in enumerate(PLATFORM_AREAS)},
    "platform": ["platform/src"],
    # Contracts and shared codes.
    "include": ["platform/include"],
    "interfaces": ["platform/include", "include"],
    # Stand-ins for the outside libraries that servers load from their folder
    # (diagnostics, error texts, satellites, readers, writer, host messages):
    # servers include only the diagnostics library's API header, and may need
    # any of them built beside them (RUN_TIME).
    "outside": ["platform/include", "include", "interfaces"],
    # The Windows Installer's stand-ins (msi.dll, msiexec): the installer
    # binds msi.dll late and starts msiexec, so nothing above links them.
    "outside/installer": ["platform/include", "include"],
    # The framework: the server runtime, then the object model on it.
    "framework/runtime": ["platform/include", "include", "interfaces", "outside/diagnostics/include"],
    "framework/model": ["framework/runtime", "platform/include", "include", "interfaces", "outside/diagnostics/include"],
    "framework": ["framework/runtime", "framework/model", "platform/include", "include", "interfaces",
                  "outside/diagnostics/include"],
    # The container layer below storages and streams that both container
    # servers link (static): the format, the allocation table, byte arrays.
    "storagecore": ["platform/include", "include"],
    # Servers: they meet each other only by CLSID and the contracts.
    "structuredstorage": ["storagecore", "framework/runtime", "platform/include", "include", "interfaces", "outside/diagnostics/include"],
    "jss": ["storagecore", "framework/runtime", "platform/include", "include", "interfaces", "outside/diagnostics/include"],
    "szrfloader": ["framework", "platform/include", "include", "interfaces", "outside/diagnostics/include"],
    "qrfloader": ["framework", "platform/include", "include", "interfaces", "outside/diagnostics/include"],
    "legacyrecording": ["framework", "platform/include", "include", "interfaces", "outside/diagnostics/include"],
    "setup": ["platform/include", "include", "interfaces"],
    # Clients.
    "tools": ["platform/include", "include", "interfaces"],
    # Test support, benchmarks and fuzz targets may use any room but tests.
    # Test support reaches the container layer for the byte arrays its
    # tests share (header only), never a server.
    "testing": ["storagecore", "platform/include", "include", "interfaces"],
    "bench": ["*"],
    "fuzz": ["*", "testing"],
}

# Libraries that the framework and the servers (the rooms that may include
# the diagnostics API) load at run time: they may name them in
# add_dependencies, never include or link them.
RUN_TIME = ["outside"]
RUN_TIME_USERS = [room for room, rule in ROOMS.items() if "outside/diagnostics/include" in rule]
# Interface targets that stand for a header folder.
TARGET_FOLDERS = {"sorvLib32_api": "outside/diagnostics/include", "platform": PUBLIC.rstrip("/")}

SOURCE_EXTENSIONS = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIP_FOLDERS = {".git", "build", ".demo", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def platform_area_of_header(path):
    """The area room of a public platform header, or None."""
    name = path[len(PUBLIC):]
    for area, headers in PLATFORM_HEADERS.items():
        if any(name == h or (h.endswith("/") and name.startswith(h)) for h in headers):
            return f"platform/src/{area}"
    return None


def room_of(path):
    """The room of a path relative to the root (None outside every room)."""
    if path.startswith(PUBLIC):
        return platform_area_of_header(path) or "platform"
    best = None
    for room in ROOMS:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def is_test(path):
    return "/tests/" in "/" + path or path.startswith("tests/")


def test_home(path):
    """The folder of a test file's own tests: the path up to and with "tests"."""
    parts = path.split("/")
    return "/".join(parts[: parts.index("tests") + 1])


def allowed(user_path, used_path):
    """Whether the file or target at user_path may use what lies at used_path."""
    user_room, used_room = room_of(user_path), room_of(used_path)
    if used_room is None or user_room is None:
        return True
    if is_test(used_path):
        # Only the tests of the same folder (and deeper) use test code.
        return is_test(user_path) and used_path.startswith(test_home(user_path).rsplit("/tests", 1)[0] + "/")
    if user_room == used_room or used_room.startswith(user_room + "/"):
        return True
    if is_test(user_path) and used_room == "testing":
        return True
    for rule in ROOMS[user_room]:
        if rule == "*":
            return True
        if rule == "platform/include":
            if used_path.startswith(PUBLIC):
                return True
        elif used_room == rule or used_room.startswith(rule + "/") or used_path.startswith(rule + "/"):
            return True
    return False


def walk(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIP_FOLDERS and not d.startswith("build"))
        for name in sorted(files):
            yield os.path.relpath(os.path.join(folder, name), root)


def index_headers(paths):
    """Headers by every path suffix, and generated headers by their IDL."""
    by_suffix = {}
    for path in paths:
        parts = path.split("/")
        if path.endswith(".idl"):
            generated = parts[-1][:-4] + ".h"
            by_suffix.setdefault(generated, set()).add(path)
            continue
        if not path.endswith((".h", ".hpp")):
            continue
        for i in range(len(parts)):
            by_suffix.setdefault("/".join(parts[i:]), set()).add(path)
    return by_suffix


def resolve(including, name, by_suffix, root):
    here = os.path.dirname(including)
    local = os.path.normpath(os.path.join(here, name))
    if os.path.isfile(os.path.join(root, local)):
        return [local]
    return sorted(by_suffix.get(name, ()))


def check_includes(root, paths):
    by_suffix = index_headers(paths)
    problems = []
    for path in paths:
        if not path.endswith(SOURCE_EXTENSIONS):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                candidates = resolve(path, match.group(1), by_suffix, root)
                if not candidates:
                    continue  # a system or generated header without IDL here
                if len(candidates) > 1:
                    same = [c for c in candidates if room_of(c) == room_of(path)]
                    candidates = same if len(same) == 1 else candidates
                if len(candidates) > 1:
                    problems.append(f"{path}:{number}: \"{match.group(1)}\" is ambiguous: {', '.join(candidates)}")
                    continue
                used = candidates[0]
                if not allowed(path, used):
                    problems.append(f"{path}:{number}: includes {used} ({describe(path)} may not use {describe(used)})")
    return problems


def describe(path):
    room = room_of(path)
    return f"{room} tests" if is_test(path) else room


# CMake: the folder that defines each target, and the targets each one uses.
DEFINE = re.compile(r"\b(?:add_library|add_executable|sorv_fuzz_target)\s*\(\s*([A-Za-z0-9_.\-]+)")
USE = re.compile(r"\b(target_link_libraries|add_dependencies)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES"}


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def check_links(root, paths):
    lists = [p for p in paths if os.path.basename(p) == "CMakeLists.txt" or p.endswith(".cmake")]
    defined = {}
    texts = {}
    for path in lists:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            texts[path] = strip_comments(f.read())
        folder = os.path.dirname(path) or "."
        for match in DEFINE.finditer(texts[path]):
            defined.setdefault(match.group(1), TARGET_FOLDERS.get(match.group(1), folder))
    problems = []
    for path, text in texts.items():
        for match in USE.finditer(text):
            kind, words = match.group(1), match.group(2).split()
            if not words or words[0] not in defined:
                continue
            user = defined[words[0]]
            for word in words[1:]:
                if word in KEYWORDS or word not in defined:
                    continue
                used = defined[word]
                # Test programs are clients: they may need any deliverable
                # built beside them, to load it by CLSID.
                if kind == "add_dependencies" and is_test(user + "/"):
                    continue
                if (kind == "add_dependencies" and room_of(user + "/x") in RUN_TIME_USERS
                        and any(used == r or used.startswith(r + "/") for r in RUN_TIME)):
                    continue
                if not allowed(user + "/CMakeLists.txt", used + "/CMakeLists.txt"):
                    problems.append(f"{path}: {words[0]} ({describe(user + '/x')}) {kind.replace('_', ' ')} "
                                    f"{word} ({describe(used + '/x')})")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    paths = list(walk(root))
    problems = check_includes(root, paths) + check_links(root, paths)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} arrow(s) against the layers (tools/layering/check_layers.py, docs/architecture.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
