"""What the benchmarks under bench/ share, so that each of them keeps only its
own workloads and tables: a private work folder and HOME, free ports, a
brenlo server in a folder of its own (and, for the side-by-side ones, a
runner and a logged-in client beside it), a private sshd on 127.0.0.1 with
the rsync + `ssh docker run` + rsync way of running a project, the
`docker run` command line, and stopping all that was started.

Used from a benchmark's main thread only; a benchmark makes one Bench."""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "runner"))
from runner_kit import point_store_at  # noqa: E402

IMAGE = "python:3.11-slim"
RUN_TIMEOUT = 300  # seconds any one step of a measurement may take
SSHD = "/usr/sbin/sshd"

# The two workloads of the transfer benchmarks (bench/transfer_side_by_side.sh,
# bench/last_second.sh) and the program each runs.
#   big:   198 MB in 2,000 files (half text, half random bytes); the program
#          writes one 10 MB file, which comes back;
#   small: 20,000 small files; the program prints one line.
WORKLOADS = {
    "big": "import os\nwith open('out.bin', 'wb') as f:\n    f.write(os.urandom(10 * 1024 * 1024))\nprint('hello')\n",
    "small": "print('hello')\n",
}


def make_project(p, workload):
    """Writes the project of `workload` into the new folder `p`."""
    p.mkdir(parents=True)
    (p / "main.py").write_text(WORKLOADS[workload])
    if workload == "big":
        line = b"".join(b"%06d the quick brown fox jumps over the lazy dog\n" % i for i in range(2100))
        for i in range(2000):
            d = p / f"d{i % 20}"
            d.mkdir(exist_ok=True)
            data = line[:99 * 1024] if i % 2 == 0 else os.urandom(99 * 1024)
            (d / f"f{i}.{'txt' if i % 2 == 0 else 'bin'}").write_bytes(data)
    else:
        for i in range(20000):
            d = p / f"d{i % 100}"
            d.mkdir(exist_ok=True)
            (d / f"f{i}.txt").write_text(f"small file {i}\n" * 4)


def stop_on_signals():
    """SIGTERM and SIGHUP end the benchmark through its `finally`, as Ctrl-C does;
    SIGINT is not ignored in what it starts."""
    def stop_on(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop_on)
    signal.signal(signal.SIGHUP, stop_on)
    signal.signal(signal.SIGINT, signal.default_int_handler)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, tries=250):
    for _ in range(tries):
        if proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} did not start")


SSHD_CONFIG = """Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host_key
AuthorizedKeysFile {dir}/authorized_keys
PidFile {dir}/sshd.pid
AllowUsers {user}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
LogLevel ERROR
"""


class Bench:
    """The processes and folders of one benchmark run."""

    def __init__(self, build, prefix):
        self.build = Path(build)
        self.work = Path(tempfile.mkdtemp(prefix=prefix))
        self.tag = prefix + uuid.uuid4().hex[:8]  # names of the containers this run starts
        self.home = self.work / "home"
        self.home.mkdir()
        self.env = dict(os.environ, HOME=str(self.home))
        self.brenlo_exe = self.build / "client/brenlo"
        self.procs = []
        self.runs = 0
        self.ssh_dir = self.work / "ssh"
        self.ssh_opts = []
        self.shared_opts = ["-o", "ControlMaster=auto", "-o", "ControlPersist=600",
                            "-o", "ControlPath=" + str(self.work / "cm-%C")]
        self.ssh_master = False
        self.rsync_sent = 0  # bytes the last ssh_way's upload sent, by rsync's own count
        self.server_port = 0
        # Set by a benchmark that limits everything to some cores: the command
        # prefix of the programs it starts (["taskset", "-c", "0-1"]), the
        # options each container gets, and the runner's PATH (with a `docker`
        # that adds them to the runner's containers).
        self.pin = []
        self.docker_extra = []
        self.runner_path = None

    # ---- docker run ----
    def container_name(self):
        self.runs += 1
        return f"{self.tag}-{self.runs}"

    def docker_args(self, folder):
        return ["docker", "run", "--rm", *self.docker_extra, "--name", self.container_name(), "-v", f"{folder}:/workspace",
                "-w", "/workspace", IMAGE, "python", "main.py"]

    # ---- the private sshd ----
    def start_sshd(self):
        d = self.ssh_dir
        d.mkdir(mode=0o700)
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / name)], check=True)
        shutil.copy(d / "user_key.pub", d / "authorized_keys")
        (d / "authorized_keys").chmod(0o600)
        port = free_port()
        user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
        # StrictModes off: the key files sit under the world-writable /tmp.
        (d / "sshd_config").write_text(SSHD_CONFIG.format(port=port, dir=d, user=user))
        if os.geteuid() == 0:
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)  # its privilege separation directory
        log = open(d / "sshd.log", "wb")
        p = subprocess.Popen([SSHD, "-D", "-e", "-f", str(d / "sshd_config")],
                             stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        wait_port(port, p, "sshd")
        self.ssh_opts[:] = ["-F", "/dev/null", "-p", str(port), "-i", str(d / "user_key"),
                            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]

    def open_shared_connection(self):
        """The one ssh connection that ssh_way(..., shared=True) goes through."""
        subprocess.run(["ssh", *self.ssh_opts, *self.shared_opts, "-fN", "127.0.0.1"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.ssh_master = True

    def ssh_way(self, project, target, run, shared=False):
        """rsync up, `ssh docker run`, rsync back; `run` runs the ssh command and
        its answer is returned."""
        opts = self.ssh_opts + (self.shared_opts if shared else [])
        rsh = shlex.join(["ssh", *opts])
        up = subprocess.run(["rsync", "-a", "--stats", "-e", rsh, f"{project}/", f"127.0.0.1:{target}/"],
                            check=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True).stdout
        found = re.search(r"Total bytes sent: ([\d,.]+)", up)
        self.rsync_sent = int(re.sub(r"[,.]", "", found.group(1))) if found else 0
        remote = shlex.join(self.docker_args(target))
        if os.environ.get("DOCKER_HOST"):
            remote = "DOCKER_HOST=" + shlex.quote(os.environ["DOCKER_HOST"]) + " " + remote
        out = run(["ssh", *opts, "127.0.0.1", remote])
        subprocess.run(["rsync", "-a", "-e", rsh, f"127.0.0.1:{target}/", f"{project}/"], check=True,
                       timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
        return out

    # ---- brenlo ----
    def start_server(self, token, log=None):
        """A server copied into a folder of its own (its task folder lives beside
        it) with `token` accepted; returns its URL."""
        folder = self.work / "srv"
        folder.mkdir()
        shutil.copy2(self.build / "server/server", folder / "server")
        subprocess.run([str(folder / "server"), "token-add", token], env=self.env, check=True, capture_output=True)
        port = free_port()
        p = subprocess.Popen([*self.pin, str(folder / "server"), "server", "--host", "127.0.0.1", "--port", str(port)],
                             env=self.env, stdout=open(log or self.work / "server.log", "wb"),
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        wait_port(port, p, "server")
        self.server_port = port
        return f"http://127.0.0.1:{port}"

    def start_brenlo(self):
        """Server, runner and a client logged in with the image set: `brenlo run` works."""
        url = self.start_server("bench")
        point_store_at(self.home, url)
        tmp = self.work / "runner-tmp"
        tmp.mkdir()
        runner_env = dict(self.env, TMPDIR=str(tmp))
        if self.runner_path:
            runner_env["PATH"] = self.runner_path
        p = subprocess.Popen([*self.pin, str(self.build / "runner/runner"), "--token", "bench"], env=runner_env, stdout=open(self.work / "runner.log", "wb"),
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        self.brenlo("login", "--token", "bench", "--server", url)
        self.brenlo("config", "--docker", IMAGE)
        return url

    def brenlo(self, *args, **kw):
        return subprocess.run([str(self.brenlo_exe), *args], env=self.env, check=True, capture_output=True, **kw)

    # ---- the end ----
    def stop_all(self):
        """Stops what was started, newest first, removes the containers left over
        and the work folder."""
        if self.ssh_master:
            subprocess.run(["ssh", *self.ssh_opts, *self.shared_opts, "-O", "exit", "127.0.0.1"],
                           capture_output=True, timeout=30)
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT if p.args[0] != SSHD else signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.runs:
            left = subprocess.run(["docker", "ps", "-aq", "--filter", f"name={self.tag}"], capture_output=True,
                                  text=True).stdout
            if left.split():
                subprocess.run(["docker", "rm", "-f", *left.split()], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)
