#!/usr/bin/env python3
"""Fails when a file outside the platform layer includes an operating-system
header: POSIX, X11, GTK and its stack, PulseAudio, the Secret Service, Win32.

The platform layer is the folder "platform" directly under the source root;
everything else reaches the system through its interfaces. Each offending
include is printed as "file:line: <header>".

  system_headers.py ROOT                  exit 1 when any file offends
  system_headers.py ROOT --expect F,G     exit 0 only when exactly the files
                                          F and G (relative to ROOT) offend
                                          (the check's own test)
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp"}

# Headers named whole, and folders whose every header belongs to a system.
POSIX = {"unistd.h", "fcntl.h", "pthread.h", "signal.h", "dlfcn.h", "pwd.h", "grp.h",
         "netdb.h", "poll.h", "termios.h", "dirent.h", "spawn.h", "semaphore.h",
         "syslog.h", "ifaddrs.h", "sched.h", "libgen.h", "strings.h"}
WIN32 = {"windows.h", "winsock2.h", "ws2tcpip.h", "shlobj.h", "shellapi.h", "aclapi.h",
         "sddl.h", "io.h", "process.h", "objbase.h", "combaseapi.h", "mmdeviceapi.h",
         "audioclient.h", "endpointvolume.h", "wincred.h", "iphlpapi.h", "webview2.h",
         "winuser.h", "shlwapi.h", "direct.h"}
OTHERS = {"glib.h", "gio.h"}
FOLDERS = ("sys/", "arpa/", "netinet/", "net/", "linux/", "x11/", "gtk/", "gdk/", "glib/",
           "gio/", "webkit/", "webkit2/", "libsoup/", "javascriptcore/", "pulse/",
           "libsecret/", "dbus/", "wrl/")


def is_system_header(name):
    lower = name.lower()
    return lower in POSIX or lower in WIN32 or lower in OTHERS or lower.startswith(FOLDERS)


def offences(root):
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        relative = path.relative_to(root)
        if relative.parts[0] == "platform":
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if m and is_system_header(m.group(1)):
                found.append((relative.as_posix(), number, m.group(1)))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root", type=pathlib.Path)
    parser.add_argument("--expect", default=None)
    args = parser.parse_args()
    found = offences(args.root)
    for file, number, header in found:
        print(f"{file}:{number}: <{header}> outside the platform layer")
    files = {file for file, _, _ in found}
    if args.expect is not None:
        expected = set(filter(None, args.expect.split(",")))
        if files != expected:
            print(f"expected offending files {sorted(expected)}, found {sorted(files)}")
            return 1
        return 0
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
