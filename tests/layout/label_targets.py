#!/usr/bin/env python3
"""Fails when a test starts a program that its labels' targets do not build.

`make test LABELS="a b"` builds only the targets tests_a and tests_b, then
runs the tests labelled a or b. So every label of a test needs a target
tests_<label>, and each of those targets must build every file of the build
that the test's command line or environment names (a program, the module
beside it). Each gap is printed as "<test>: <what is missing>".

  label_targets.py BUILD_DIR               exit 1 when there is a gap
  label_targets.py --fixture SRC --expect TEST:LABEL,...
                                           configures the CMake project SRC
                                           in a scratch folder and exits 0
                                           only when the gaps are exactly
                                           those (the check's own test)

Needs a Ninja build folder (the presets use Ninja).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


ADD_TEST = re.compile(r'^add_test\(\[=\[(.*?)\]=\]((?:\s+"(?:[^"\\]|\\.)*")*)\)', re.M)
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def commands_of(build):
    """Each test's command line as CMake wrote it. ctest leaves out the
    command of a test whose program is not built yet, which is the case the
    check is about."""
    commands = {}
    for folder, _, files in os.walk(build):
        if "CTestTestfile.cmake" in files:
            with open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8") as f:
                for m in ADD_TEST.finditer(f.read()):
                    commands[m.group(1)] = [
                        re.sub(r"\\(.)", r"\1", w) for w in QUOTED.findall(m.group(2))
                    ]
    return commands


def tests_of(build):
    """(name, labels, words of its command line and environment values)."""
    data = json.loads(run("ctest", "--test-dir", build, "--show-only=json-v1"))
    commands = commands_of(build)
    for test in data.get("tests", []):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        words = list(test.get("command") or commands.get(test["name"], []))
        for item in props.get("ENVIRONMENT", []):
            words.extend(item.partition("=")[2].split(os.pathsep))
        yield test["name"], props.get("LABELS", []), words


def outputs_of(build):
    """Every file and target name the build knows, relative to it, with the
    rule that makes it."""
    rules = {}
    for line in run("ninja", "-C", build, "-t", "targets", "all").splitlines():
        name, sep, rule = line.rpartition(": ")
        if sep:
            rules[name] = rule
    return rules


def phony_inputs(build, nodes):
    """The direct inputs of each of the phony nodes, in one query."""
    found = {}
    node = None
    in_inputs = False
    for line in run("ninja", "-C", build, "-t", "query", *nodes).splitlines():
        if not line.startswith(" "):
            node, in_inputs = line.rstrip(":"), False
            found[node] = []
        elif line.startswith("  input:"):
            in_inputs = True
        elif line.startswith("  outputs:"):
            in_inputs = False
        elif in_inputs:
            found[node].append(line.strip().lstrip("|").strip())
    return found


def closure(build, rules, target):
    """Everything building the target builds. Ninja's inputs tool lists the
    inputs of every real step on the way but not those of phony ones (a
    target's dependencies on other targets), so those are walked here."""
    built = set(run("ninja", "-C", build, "-t", "inputs", target).split())
    built.add(target)
    frontier = sorted(n for n in built if rules.get(n) == "phony")
    seen = set(frontier)
    while frontier:
        step = []
        for inputs in phony_inputs(build, frontier).values():
            for name in inputs:
                if name not in built:
                    built.add(name)
                    if rules.get(name) != "phony":
                        built.update(run("ninja", "-C", build, "-t", "inputs", name).split())
                if rules.get(name) == "phony" and name not in seen:
                    seen.add(name)
                    step.append(name)
        frontier = step
        for name in built:
            if rules.get(name) == "phony" and name not in seen:
                seen.add(name)
                frontier.append(name)
    return built


def gaps(build):
    build = os.path.realpath(build)
    known = outputs_of(build)
    built_by = {}  # label -> what its target builds, or None without a target

    def built(label):
        if label not in built_by:
            target = f"tests_{label}"
            built_by[label] = closure(build, known, target) if target in known else None
        return built_by[label]

    found = []
    for name, labels, words in tests_of(build):
        needed = set()
        for word in words:
            if not os.path.isabs(word):
                continue
            path = os.path.realpath(word)
            if os.path.commonpath([build, path]) != build:
                continue
            rel = os.path.relpath(path, build)
            if rel in known:
                needed.add(rel)
        for label in labels:
            have = built(label)
            if have is None:
                found.append((name, label, f"label {label} has no target tests_{label}"))
                continue
            for rel in sorted(needed - have):
                found.append((name, label, f"tests_{label} does not build {rel}"))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?")
    parser.add_argument("--fixture")
    parser.add_argument("--expect", default="")
    args = parser.parse_args()
    if args.fixture:
        with tempfile.TemporaryDirectory() as scratch:
            run("cmake", "-G", "Ninja", "-S", args.fixture, "-B", scratch)
            found = gaps(scratch)
    else:
        found = gaps(args.build)
    for name, _, what in found:
        print(f"{name}: {what}")
    if args.fixture:
        want = set(filter(None, args.expect.split(",")))
        got = {f"{name}:{label}" for name, label, _ in found}
        if got != want:
            print(f"expected gaps {sorted(want)}, found {sorted(got)}")
            return 1
        return 0
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
