"""The client and the shared code build on any POSIX system (the client runs on
macOS laptops too): Linux-only calls, headers and flags stay in server/ and
runner/ files whose header says so. An optional flag may appear in client/ or
common/ only under an `#ifdef` of that very name."""

import re

import pytest

from conftest import ROOT

# Names and paths that exist on Linux only (or not on macOS).
LINUX_ONLY = [
    r"/proc\b",
    r"\bpipe2\b", r"\bdup3\b", r"\baccept4\b", r"\bppoll\b",
    r"\bgetdents(64)?\b", r"\bsyscall\s*\(", r"\bSYS_\w+",
    r"\bepoll_\w+", r"\beventfd\b", r"\bsignalfd\b", r"\btimerfd_\w+", r"\binotify_\w+", r"\bmemfd_create\b",
    r"\bsendfile\b", r"\bsplice\b", r"\bvmsplice\b", r"\bcopy_file_range\b",
    r"\b(posix_)?fallocate\b", r"\bstatx\b", r"\brenameat2\b", r"\bprctl\b",
    r"\bsched_getaffinity\b", r"\bget_nprocs\b",
    r"\bO_PATH\b", r"\bO_TMPFILE\b", r"\bO_NOATIME\b", r"\bO_DIRECT\b",
    r"\bSOCK_CLOEXEC\b", r"\bSOCK_NONBLOCK\b", r"\bMSG_NOSIGNAL\b", r"\bSO_PEERCRED\b", r"\bTCP_USER_TIMEOUT\b",
    r"\bMAP_POPULATE\b", r"\bmremap\b",
    r"\b\w+_np\s*\(",  # GNU extensions by name
    r"<linux/", r"<sys/(epoll|eventfd|signalfd|timerfd|inotify|sendfile|sysinfo|prctl|syscall)\.h>",
]
PATTERN = re.compile("|".join(f"(?:{p})" for p in LINUX_ONLY))
GUARD = re.compile(r"#\s*if(?:def\s+(\w+)|\s+defined\s*\(?\s*(\w+)\s*\)?\s*$)")


def strip_comments(text):
    """The text with comments blanked out, line breaks kept."""
    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))
    return re.sub(r"//[^\n]*|/\*.*?\*/", blank, text, flags=re.S)


def linux_only_uses(text):
    """(line number, name) of each Linux-only use outside a guard of its own name."""
    found = []
    guards = []  # per open #if: the name it tests for, while in its first branch
    for number, line in enumerate(strip_comments(text).splitlines(), 1):
        directive = line.strip()
        if directive.startswith("#"):
            word = re.match(r"#\s*(\w+)", directive)
            word = word.group(1) if word else ""
            if word.startswith("if"):
                guard = GUARD.match(directive)
                guards.append((guard.group(1) or guard.group(2)) if guard else None)
            elif word in ("else", "elif") and guards:
                guards[-1] = None
            elif word == "endif" and guards:
                guards.pop()
            if word.startswith("if") or word in ("else", "elif", "endif"):
                continue
        for match in PATTERN.finditer(line):
            if match.group(0) not in guards:
                found.append((number, match.group(0)))
    return found


def portable_sources():
    for folder in ("client", "common"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".h", ".cpp") and "tests" not in path.relative_to(ROOT).parts:
                yield path


def test_client_and_common_use_no_linux_only_calls():
    offenders = [f"{path.relative_to(ROOT)}:{line}: {name}"
                 for path in portable_sources()
                 for line, name in linux_only_uses(path.read_text())]
    assert offenders == []


@pytest.mark.parametrize("source, expected", [
    ("int fds[2];\npipe2(fds, O_CLOEXEC);\n", [(2, "pipe2")]),
    ('auto exe = read_symlink("/proc/self/exe");\n', [(1, "/proc")]),
    ("long n = ::syscall(SYS_getdents64, fd, b, n);\n", [(1, "syscall("), (1, "SYS_getdents64")]),
    ("#include <sys/epoll.h>\n", [(1, "<sys/epoll.h>")]),
    ("posix_spawn_file_actions_addclosefrom_np(&a, 3);\n", [(1, "posix_spawn_file_actions_addclosefrom_np(")]),
    ("#ifdef TCP_USER_TIMEOUT\nsetsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, sizeof v);\n#endif\n", []),
    ("#if defined(TCP_USER_TIMEOUT)\nint x = TCP_USER_TIMEOUT;\n#endif\n", []),
    ("#ifdef TCP_USER_TIMEOUT\n#else\nint x = TCP_USER_TIMEOUT;\n#endif\n", [(3, "TCP_USER_TIMEOUT")]),
    ("#ifdef TCP_KEEPCNT\nint x = TCP_USER_TIMEOUT;\n#endif\n", [(2, "TCP_USER_TIMEOUT")]),
    ("// no pipe2 here, nor /proc\n/* accept4 */ int pipe = 0;\n", []),
    ("curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);\nif (::pipe(fds) != 0) return;\n", []),
])
def test_the_check_finds_what_it_should(source, expected):
    assert linux_only_uses(source) == expected
