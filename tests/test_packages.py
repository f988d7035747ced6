"""The Debian packages: built with CPack from the build directory, installed
with dpkg -i in a clean Debian 12 container made from the runner's local
image python:3.11-slim, where they run the demo task (examples/hello) with
the installed programs (see tests/fixtures/packages/in_container.sh); their
man pages are read with `man -l` and their units pass `systemd-analyze
verify` in there too."""

import re
import subprocess
import uuid

import pytest

from conftest import BUILD, ROOT, IN_CI, need_docker, sanitized_build

IMAGE = "python:3.11-slim"
VERSION = re.search(r"project\(brenlo VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


def sections(text):
    """{title: [lines]} from the script's "== title" headers."""
    out, title = {}, None
    for line in text.splitlines():
        if line.startswith("== "):
            title = line[3:]
            out[title] = []
        elif title is not None:
            out[title].append(line)
    return out


@pytest.fixture
def debs(tmp_path):
    if sanitized_build():
        pytest.skip("packages are made from a plain build")
    out = tmp_path / "debs"
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True, text=True,
                       timeout=280)
    assert r.returncode == 0, r.stdout + r.stderr
    return out


def test_packages_install_and_run_the_demo_task_in_a_clean_container(debs):
    need_docker()
    if subprocess.run(["docker", "image", "inspect", IMAGE], capture_output=True).returncode != 0:
        message = f"no {IMAGE} image (scripts/docker-setup.sh makes it)"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    names = sorted(p.name for p in debs.glob("*.deb"))
    assert names == [f"{p}_{VERSION}_amd64.deb" for p in ("brenlo-runner", "brenlo-server", "brenlo")]
    for deb, depends in (("brenlo-runner", "docker.io"), ("brenlo-server", "adduser"), ("brenlo", "libzip4")):
        control = subprocess.run(["dpkg-deb", "-f", str(debs / f"{deb}_{VERSION}_amd64.deb"), "Depends"],
                                 capture_output=True, text=True, check=True).stdout
        assert depends in control and "libc6" in control

    name = f"brenlo-package-test-{uuid.uuid4().hex[:12]}"
    mounts = {debs: "/debs", ROOT / "examples" / "hello": "/hello", ROOT / "tests" / "fixtures" / "runner": "/standin",
              ROOT / "tests" / "fixtures" / "packages": "/fixture", "/var/lib/apt/lists": "/host/lists",
              "/var/cache/apt/archives": "/host/archives", "/etc/apt": "/host/apt"}
    args = ["docker", "run", "--rm", "--name", name]
    for source, target in mounts.items():
        args += ["-v", f"{source}:{target}:ro"]
    try:
        r = subprocess.run([*args, IMAGE, "bash", "/fixture/in_container.sh"], capture_output=True, text=True,
                           timeout=600)
    finally:
        subprocess.run(["docker", "rm", "-f", name], capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr
    s = sections(r.stdout)
    assert any(title.startswith("debian 12.") for title in s)
    assert s["dpkg -i"] == [f"{p} install ok installed" for p in ("brenlo", "brenlo-runner", "brenlo-server")]
    assert s["versions"] == [f"brenlo {VERSION}", f"brenlo-server {VERSION}", f"brenlo-runner {VERSION}"]
    assert "(docker)" in s["users"][1]
    assert s["users"][2:] == ["brenlo 755 /var/lib/brenlo", "brenlo 700 /var/lib/brenlo/tasks", "root 755 /etc/brenlo"]
    assert "Hello from the container!" in s["brenlo run"]
    assert s["brenlo run"][-1] == "✅ Task finished successfully"
    assert s["exit status 0"] == []
    assert s["summary"] == ["7 words, 33 letters in all", "longest word: container"]
    assert '  "server": "http://127.0.0.1:5000"' in s["runner store"]
    assert s["tasks"] == ["1"]
    man = [line.strip() for line in s["man"]]
    for page in ("brenlo", "brenlo-server", "brenlo-runner"):
        assert f"{page.upper()}(1)" in "\n".join(man)
        assert any(line.startswith(f"{page} - ") or line.startswith(f"{page}  -  ") for line in man), man
    assert s["completion"] == ["complete -F _brenlo brenlo"]
    assert s["systemd-analyze"] == ["units verified"]
    assert "end" in s
