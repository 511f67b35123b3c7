#!/usr/bin/env python3
# Checks that every source a build compiles in a unity batch also compiles without its neighbours: a
# syntax-only compile of each, with its target's flags from the build's compile database, run by ninja
# in parallel (and again only for what changed since the last check).
#   compile-alone.py BUILD_DIR [JOBS]
import json
import os
import re
import shlex
import subprocess
import sys

UNITY_INCLUDE = re.compile(r'^#include "(.+)"\s*$')


def unity_sources(unity_file):
    """The sources a unity file includes, in order."""
    with open(unity_file, encoding="utf-8") as text:
        return [m.group(1) for m in map(UNITY_INCLUDE.match, text) if m]


def alone_arguments(arguments):
    """The compile's arguments without its object and its source, to check the syntax only. Its
    precompiled header (the test framework's, which every test includes itself) stays once it is
    built, so that each check does not parse it again; until then it goes."""
    kept = []
    skip = 0
    for i, argument in enumerate(arguments):
        if skip:
            skip -= 1
            continue
        if argument in ("-o", "-c"):
            skip = 1 if argument == "-o" else 0
            continue
        header = arguments[i + 1] if i + 1 < len(arguments) else ""
        if argument == "-include" and header.endswith("/cmake_pch.hxx") and not os.path.exists(header + ".gch"):
            skip = 1
            continue
        kept.append(argument)
    if not any(a.endswith("/cmake_pch.hxx") for a in kept):
        kept = [a for a in kept if a != "-Winvalid-pch"]
    return kept


def ninja_escape(text):
    return text.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: compile-alone.py BUILD_DIR [JOBS]", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    jobs = sys.argv[2] if len(sys.argv) == 3 else str(os.cpu_count() or 1)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as database:
        entries = json.load(database)

    checks = {}
    for entry in entries:
        source = os.path.join(entry["directory"], entry["file"])
        if "/Unity/unity_" not in source:
            continue  # compiled alone in this build already
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        flags = alone_arguments([a for a in arguments if a != entry["file"]])
        # The first of a unit is compiled as it would be alone (behind the same precompiled header) by
        # the build itself.
        for alone in unity_sources(source)[1:]:
            checks[alone] = flags

    folder = os.path.join(build, "compile-alone")
    os.makedirs(folder, exist_ok=True)
    lines = [
        "ninja_required_version = 1.5",
        "rule alone",
        "  command = $flags -fsyntax-only -MD -MT $out -MF $out.d $in && touch $out",
        "  depfile = $out.d",
        "  deps = gcc",
        "  description = compiling $in alone",
    ]
    for source, flags in sorted(checks.items()):
        stamp = os.path.relpath(source, "/").replace(os.sep, "_") + ".ok"
        lines.append(f"build {ninja_escape(stamp)}: alone {ninja_escape(source)}")
        lines.append("  flags = " + " ".join(shlex.quote(f) for f in flags).replace("$", "$$"))
    rules = os.path.join(folder, "build.ninja")
    text = "\n".join(lines) + "\n"
    if not os.path.exists(rules) or open(rules, encoding="utf-8").read() != text:
        with open(rules, "w", encoding="utf-8") as out:
            out.write(text)
    print(f"compile-alone: {len(checks)} sources", flush=True)
    return subprocess.run(["ninja", "-C", folder, "-j", jobs, "-k", "0"]).returncode


if __name__ == "__main__":
    sys.exit(main())
