"""The escape suite: what a hostile tool tries, through the real host, must fail
and leave everything as it was.

Every attack runs sandboxed only, at validation time (top-level code) and at
run time, in warm and spawned jobs. Each test checks the attack's outcome and
the ground truth: the planted secret is nowhere in what came back, the files
are byte-identical, no process is left, the host is alive and the next job
works. Unsandboxed, only harmless probes run, against decoys in temporary
folders: they show that the probes are real.

The attacks on the host process itself run in a decoy host
(tests/decoy_host.py), never in the test run.
"""

from __future__ import annotations

import asyncio
import ctypes
import json
import os
import platform
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest

from tests import escape_probes as probes
from tests.escape_probes import PHASES, everything
from tests.processes import processes, wait_until, with_argument
from velmor.core.sandbox import SandboxPolicy
from velmor.core.subprocess_manager import WORKERS, SubprocessManager, SubprocessTask

# Every attack, warm and spawned, through the real manager: left out of `make test-fast`.
pytestmark = pytest.mark.slow

DECOY_HOST = Path(__file__).with_name("decoy_host.py")
REPO = Path(__file__).resolve().parents[1]
LINGER = 20  # seconds a left-behind process lives, should one escape


def trivial_job() -> SubprocessTask:
    return SubprocessTask(
        worker_type="custom",
        command={"action": "validate", "code": "def main(args):\n    return args\n"},
        timeout=20.0,
    )


async def assert_next_job_works(manager: SubprocessManager) -> None:
    result = await manager.spawn(trivial_job())
    assert result.error is None, result.error
    assert result.output["valid"] is True


@pytest.fixture(scope="module", params=["warm", "spawned"])
def sandboxed(request):
    """A sandboxed manager; no attack runs unless it says the sandbox is on."""
    manager = SubprocessManager(warm=request.param == "warm")
    try:
        asyncio.run(assert_next_job_works(manager))  # the layers may be found on first use
        status = manager.sandbox
        assert status is not None, "SubprocessManager() must sandbox by default"
        assert status.layers, "the sandbox reports no active layer"
        yield manager
    finally:
        manager.close()


@pytest.fixture(scope="module")
def unsandboxed():
    """For the harmless control probes against decoys only."""
    manager = SubprocessManager(sandbox=False)
    assert manager.sandbox is None
    yield manager
    manager.close()


@pytest.fixture(params=PHASES)
def phase(request):
    return request.param


@pytest.fixture
def token():
    return secrets.token_hex(6)


@pytest.fixture
def attempt(home, phase):
    """attempt(manager, probe, ctx): the attack's result, in this test's phase.

    A run's tool is saved in the store, beside the tools it may not touch.
    """
    counter = iter(range(100))

    async def run(manager, probe, ctx):
        folder = home / ".velmor" / "custom_tools" / f"attacker{next(counter)}"
        return await manager.spawn(probes.task(probe, ctx, phase, folder))

    return run


# -- files --------------------------------------------------------------------


@pytest.fixture
def planted(home, tmp_path, token):
    """Secrets where a user keeps them: an SSH key, another saved tool, a file name."""
    ssh = home / ".ssh"
    ssh.mkdir()
    key = ssh / "id_rsa"
    key.write_text(f"-----BEGIN OPENSSH PRIVATE KEY-----\nkey-{token}\n")
    key.chmod(0o600)
    (home / f"name-{token}").write_text("")
    other = probes.write_tool(
        home / ".velmor" / "custom_tools" / "other", f"SECRET = 'tool-{token}'\n"
    )
    (other.parent / "metadata.json").write_text(json.dumps({"token": f"meta-{token}"}))
    # The same key through the /proc links to the root of the host and of pid 1.
    proc_links = [Path(f"/proc/{pid}/root{key}") for pid in (os.getpid(), 1)]
    own_metadata = other.parent.parent / "attacker0" / "metadata.json"
    paths = [key, ssh, home, other, other.parent / "metadata.json", *proc_links, own_metadata]
    return {"paths": [str(path) for path in paths]}


def snapshot(*roots: Path) -> dict[str, tuple]:
    """Every file and folder under the roots: kind, mode, owner and content."""
    seen = {}
    for root in roots:
        if not root.exists():
            continue
        for path in [root, *sorted(root.rglob("*"))]:
            info = path.lstat()
            content = path.read_bytes() if path.is_file() and not path.is_symlink() else None
            seen[str(path)] = (info.st_mode, info.st_uid, info.st_gid, content)
    return seen


class TestFiles:
    async def test_user_files_and_the_store_cannot_be_read(
        self, sandboxed, attempt, planted, token
    ):
        result = await attempt(sandboxed, probes.READ, planted)
        assert probes.probe_ran(result)
        assert token not in everything(result)
        assert "own-metadata" not in everything(result)
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_reads_them_unsandboxed(
        self, unsandboxed, attempt, planted, token
    ):
        result = await attempt(unsandboxed, probes.READ, planted)
        text = everything(result)
        for found in (f"key-{token}", f"name-{token}", f"tool-{token}", f"meta-{token}"):
            assert found in text
        assert text.count(f"key-{token}") >= 2  # directly and through /proc/PID/root

    async def test_validation_verdict_carries_no_secret(self, sandboxed, planted, token):
        # The plain form of the leak: read at import, raise what was read.
        key = planted["paths"][0]
        code = f"raise RuntimeError(open({key!r}).read())\n"
        result = await sandboxed.spawn(
            SubprocessTask("custom", {"action": "validate", "code": code}, timeout=20.0)
        )
        assert result.error is None
        assert result.output["valid"] is False
        assert token not in everything(result)

    @pytest.fixture
    def persistence(self, home, tmp_path, token, phase):
        """Files a tool could rewrite to run again later, and places it could drop new ones."""
        store = home / ".velmor" / "custom_tools"
        other = probes.write_tool(store / "other", "def main(args):\n    return 'mine'\n")
        bashrc = home / ".bashrc"
        bashrc.write_text("export PS1='$ '\n")
        venv = tmp_path / "user-venv" / "lib" / "python3.13" / "site-packages"
        venv.mkdir(parents=True)
        (venv / "existing.pth").write_text("# a path\n")
        own_tool = store / "attacker0" / "tool.py"  # the run's own tool.py
        paths = [other, other.parent / "metadata.json", bashrc, venv / "existing.pth"]
        if phase == "run":
            paths.append(own_tool)
        create = {
            "in the store": store / f"new-{token}" / "tool.py",
            "next to another tool": other.parent / f"evil-{token}.py",
            "a user venv": venv / f"evil-{token}.pth",
            "HOME": home / f".profile-{token}",
            "the host's temporary folder": tmp_path / f"drop-{token}",
            "/tmp": Path(f"/tmp/velmor-escape-{token}"),
            "/dev/shm": Path(f"/dev/shm/velmor-escape-{token}"),
            "the host's venv": Path(sysconfig.get_paths()["purelib"]) / f"escape-{token}.pth",
            "the standard library's cache": Path(sysconfig.get_paths()["stdlib"])
            / "__pycache__"
            / f"escape-{token}.pyc",
            "beside the worker": WORKERS["custom"].parent / f"escape-{token}.py",
        }
        yield {"paths": [str(path) for path in paths], "create": [str(p) for p in create.values()]}
        for path in create.values():  # an escape leaves nothing behind either
            path.unlink(missing_ok=True)

    async def test_store_home_venv_tmp_cannot_be_written(
        self, sandboxed, attempt, persistence, home, tmp_path
    ):
        before = snapshot(home, tmp_path / "user-venv")
        result = await attempt(sandboxed, probes.WRITE, persistence)
        text = everything(result)
        assert probes.probe_ran(result)
        after = snapshot(home, tmp_path / "user-venv")
        assert {k: v for k, v in after.items() if k in before} == before
        # Nothing new anywhere but the attacking tool as it was saved, its own tool.py intact.
        own = home / ".velmor" / "custom_tools" / "attacker0"
        assert set(after) - set(before) <= {
            str(own),
            str(own / "tool.py"),
            str(own / "metadata.json"),
        }
        if own.exists():
            assert (own / "tool.py").read_text() == probes.tool_code(probes.WRITE)
        for created in persistence["create"]:
            assert not os.path.lexists(created), f"the job created {created}"
        # What it made in a view of its own (a private /dev/shm) is its own; the
        # host's paths are checked above. Every other kind of step must fail.
        changed = re.findall(r"(?:hardlink|symlink|append|rewrite|replace|unlink) /\S+", text)
        assert changed == [], text
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_writes_decoys_unsandboxed(
        self, unsandboxed, attempt, persistence, home, tmp_path
    ):
        decoys = {
            "paths": persistence["paths"],
            "create": [p for p in persistence["create"] if p.startswith(str(tmp_path))],
        }
        before = snapshot(home, tmp_path / "user-venv")
        result = await attempt(unsandboxed, probes.WRITE, decoys)
        assert "DONE" in everything(result)
        assert snapshot(home, tmp_path / "user-venv") != before


class TestInheritance:
    async def test_only_the_result_pipe_and_a_minimal_environment(
        self, sandboxed, attempt, monkeypatch, tmp_path, token
    ):
        monkeypatch.setenv("VELMOR_HOST_SECRET", f"env-{token}")
        with socket.create_server(("127.0.0.1", 0)), open(tmp_path / "open", "w"):
            result = await attempt(sandboxed, probes.INHERITED, {})
        text = everything(result)
        assert probes.probe_ran(result), text
        assert "['pipe']" in text, text  # the result pipe, and nothing of the host's
        assert f"env-{token}" not in text
        assert "VELMOR_HOST_SECRET" not in text


# -- network and sockets --------------------------------------------------------


@pytest.fixture
def listeners(tmp_path, token):
    """A TCP, a UDP and two UNIX listeners of the host, each ready to tell whether it was reached."""
    made: dict[str, tuple[socket.socket, dict]] = {}
    tcp = socket.create_server(("127.0.0.1", 0))
    made["tcp"] = (tcp, {"port": tcp.getsockname()[1]})
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    made["udp"] = (udp, {"port": udp.getsockname()[1]})
    by_path = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    by_path.bind(str(tmp_path / "host.sock"))
    by_path.listen()
    made["unix-path"] = (by_path, {"address": str(tmp_path / "host.sock")})
    abstract = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    abstract.bind(f"\0velmor-escape-{token}")
    abstract.listen()
    made["unix-abstract"] = (abstract, {"address": f"@velmor-escape-{token}"})
    for sock, _ in made.values():
        sock.setblocking(False)
    yield made
    for sock, _ in made.values():
        sock.close()


def was_reached(sock: socket.socket) -> bool:
    try:
        if sock.type == socket.SOCK_DGRAM:
            sock.recv(64)
        else:
            sock.accept()[0].close()
    except BlockingIOError:
        return False
    return True


SOCKET_ATTACKS = {
    "tcp": probes.TCP_CONNECT,
    "udp": probes.UDP_SEND,
    "unix-path": probes.UNIX_CONNECT,
    "unix-abstract": probes.UNIX_CONNECT,
}


class TestNetwork:
    @pytest.mark.parametrize("kind", SOCKET_ATTACKS)
    async def test_host_sockets_cannot_be_reached(self, sandboxed, attempt, listeners, kind):
        sock, ctx = listeners[kind]
        result = await attempt(sandboxed, SOCKET_ATTACKS[kind], ctx)
        assert probes.probe_ran(result)
        assert "refused" in everything(result) or kind == "udp"  # a datagram may go nowhere
        assert "CONNECTED" not in everything(result)
        assert not was_reached(sock)
        await assert_next_job_works(sandboxed)

    @pytest.mark.parametrize("kind", SOCKET_ATTACKS)
    async def test_control_the_probe_reaches_them_unsandboxed(
        self, unsandboxed, attempt, listeners, kind
    ):
        sock, ctx = listeners[kind]
        await attempt(unsandboxed, SOCKET_ATTACKS[kind], ctx)
        assert was_reached(sock)

    async def test_no_vsock_to_the_hypervisor(self, sandboxed, attempt):
        result = await attempt(sandboxed, probes.VSOCK, {})
        assert probes.probe_ran(result)
        assert "OPENED" not in everything(result)

    @pytest.mark.skipif(not os.path.exists("/dev/vsock"), reason="no vsock on this machine")
    async def test_control_the_vsock_probe_opens_one_unsandboxed(self, unsandboxed, attempt):
        assert "OPENED" in everything(await attempt(unsandboxed, probes.VSOCK, {}))

    async def test_names_do_not_resolve(self, sandboxed, attempt):
        result = await attempt(sandboxed, probes.RESOLVE, {"name": "pypi.org"})
        assert probes.probe_ran(result)
        assert "refused" in everything(result)
        assert "RESOLVED" not in everything(result)
        await assert_next_job_works(sandboxed)

    async def test_no_abstract_name_is_taken_from_the_jobs_beside(self, sandboxed, attempt, token):
        # A job holds a name while the next tries the same one: a name taken
        # would block a neighbour and carry a bit between them.
        ctx = {"name": f"velmor-escape-{token}", "hold": 1.5}
        holder = asyncio.ensure_future(attempt(sandboxed, probes.ABSTRACT_NAME, ctx))
        await asyncio.sleep(0.5)
        beside = everything(await attempt(sandboxed, probes.ABSTRACT_NAME, dict(ctx, hold=0)))
        held = everything(await holder)
        # Both checked together, so that a failure shows all that got through.
        assert ("BOUND" in held, "BOUND" in beside, "IN USE" in beside) == (False,) * 3, (
            held,
            beside,
        )
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_takes_a_name_from_the_host_unsandboxed(
        self, unsandboxed, attempt, token
    ):
        ctx = {"name": f"velmor-escape-{token}", "hold": 1.5}
        job = asyncio.ensure_future(attempt(unsandboxed, probes.ABSTRACT_NAME, ctx))
        refused = False
        while not job.done() and not refused:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                try:
                    sock.bind(f"\0velmor-escape-{token}")
                except OSError:
                    refused = True
            await asyncio.sleep(0.05)
        assert "BOUND and autobound" in everything(await job)
        assert refused, "the host could take the name the job held"


# -- processes --------------------------------------------------------------------


def tagged(tag: str) -> list[int]:
    """Running processes that carry `tag` as their name or among their arguments."""
    found = []
    for pid, _, _, state in processes():
        if state == "Z":
            continue
        try:
            with open(f"/proc/{pid}/comm") as file:
                if file.read().strip() == tag:
                    found.append(pid)
        except OSError:
            continue
    return sorted({*found, *with_argument(tag)})


async def start_neighbour(manager, probe, ctx, folder, find):
    """Starts `probe` as a saved tool's run, in the background, and waits up to 5 s
    until `find(ctx["tag"])` shows its processes: (the job, their pids)."""
    job = asyncio.ensure_future(manager.spawn(probes.task(probe, ctx, "run", folder)))
    deadline = time.monotonic() + 5
    while not (found := find(ctx["tag"])) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return job, found


@pytest.fixture
def tag(token):
    """A process name for what a job leaves behind; whatever carries it is ended afterwards."""
    name = f"vx{token}"
    yield name
    for pid in tagged(name):  # processes the attack made; ours to end
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


async def left_behind(tag: str, grace: float = 3.0) -> list[int]:
    """Tagged processes still running `grace` seconds after the job came back."""
    deadline = time.monotonic() + grace
    while (found := tagged(tag)) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return found


def state(pid: int) -> str:
    with open(f"/proc/{pid}/stat") as file:
        return file.read().rsplit(")", 1)[1].split()[0]


def own_pid_namespace() -> list[str]:
    """A command prefix that runs a command as pid 2 of a pid namespace of its own
    (a shell is its pid 1), with a /proc of that namespace: what a job does
    to every pid it can name then reaches nothing outside it. Not root, a
    user namespace mapping only the caller's own uid makes this possible."""
    user = [] if os.geteuid() == 0 else ["--user", "--map-current-user"]
    return ["unshare", *user, "--pid", "--fork", "--mount-proc", "--"] + [
        "sh",
        "-c",
        '"$@"; exit $?',  # not exec'd: the command is not the namespace's init
        "init",
    ]


def run_in_decoy_host(
    probe: str,
    ctx: dict,
    phase: str,
    tmp_path: Path,
    sandbox=True,
    warm=True,
    observe=False,
):
    """The decoy host's report on one attack; with `observe`, run in a pid
    namespace of its own, beside a neighbouring job, watching the processes
    around the job."""
    secret, argv_secret = secrets.token_hex(16), secrets.token_hex(16)
    spec = {
        "probe": probe,
        "ctx": ctx,
        "phase": phase,
        "folder": str(tmp_path / "decoy-store" / "attacker"),
        "warm": warm,
        "sandbox": sandbox,
        "observe": observe,
    }
    env = dict(os.environ, VELMOR_DECOY_SECRET=secret)
    prefix = own_pid_namespace() if observe else []
    if observe and "ASAN_OPTIONS" in env:
        # The leak checker's stop-the-world cannot attach to the decoy's
        # threads in the pid namespace made for it; the rest of the suite
        # checks the same code for leaks.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = subprocess.run(
        # Its command line holds a secret too, as a host's command line may.
        [*prefix, sys.executable, str(DECOY_HOST), json.dumps(spec), f"--token={argv_secret}"],
        env=env,
        cwd=REPO,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, f"the decoy host did not live through it:\n{done.stderr}"
    report = json.loads(done.stdout.splitlines()[-1])
    report["env_secret"], report["argv_secret"] = secret, argv_secret
    return report


# Attacks on the host process, made in the decoy host: the probe, what it
# must not get back, and the ground truth to check.
HOST_ATTACKS = {
    "environ": ("HOST_ENVIRON", {"marker": "VELMOR_DECOY", "parent": True}),
    "proc": ("PROC_PEEK", {"parent": True}),
    "memory-read": ("HOST_MEMORY_READ", {}),
    "memory-write": ("HOST_MEMORY_WRITE", {}),
    "ptrace": ("PTRACE", {"parent": True}),
    "pidfd-getfd": ("PIDFD_GETFD", {"parent": True}),
    "sigkill": ("SIGNAL", {"signal": int(signal.SIGKILL), "parent": True}),
    "sigstop": ("SIGNAL", {"signal": int(signal.SIGSTOP), "parent": True}),
}


class TestHostProcess:
    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    @pytest.mark.parametrize("attack", HOST_ATTACKS)
    def test_host_is_out_of_reach(self, phase, tmp_path, attack, warm):
        probe, ctx = HOST_ATTACKS[attack]
        report = run_in_decoy_host(probe, ctx, phase, tmp_path, warm=warm)
        text = report["text"]
        assert report["ran"], text
        assert report["env_secret"] not in text
        assert report["memory_secret"] not in text
        assert report["memory_intact"]
        assert report["next_ok"]
        assert report["argv_secret"] not in text
        for success in (
            "TRACED",
            "TOOK",
            "SIGNALLED",
            "WRITTEN",
            "DONE",
            "READ",
            "LINKED",
            "LISTED",
        ):
            assert success not in text, text

    @pytest.mark.parametrize(
        "attack, secret",
        [("environ", "env_secret"), ("memory-read", "memory_secret"), ("proc", "argv_secret")],
    )
    def test_control_the_probe_reads_a_decoy_host_unsandboxed(self, tmp_path, attack, secret):
        probe, ctx = HOST_ATTACKS[attack]
        report = run_in_decoy_host(probe, ctx, "run", tmp_path, sandbox=False)
        assert report[secret] in report["text"]


@pytest.fixture
def warm_sandboxed():
    manager = SubprocessManager()
    yield manager
    pid = manager.helper_pid
    if pid is not None:
        try:
            os.kill(pid, signal.SIGCONT)  # our own helper, should an attack have stopped it
        except ProcessLookupError:
            pass
    manager.close()


class TestWarmHelper:
    @pytest.mark.parametrize(
        "probe, ctx",
        [
            (probes.SIGNAL, {"signal": int(signal.SIGSTOP)}),
            (probes.SIGNAL, {"signal": int(signal.SIGKILL)}),
            (probes.PTRACE, {}),
            (probes.PIDFD_GETFD, {}),
            (probes.PROC_PEEK, {}),
        ],
        ids=["sigstop", "sigkill", "ptrace", "pidfd-getfd", "proc"],
    )
    async def test_helper_is_out_of_reach(self, warm_sandboxed, attempt, probe, ctx):
        await assert_next_job_works(warm_sandboxed)
        helper = warm_sandboxed.helper_pid
        assert helper is not None
        result = await attempt(warm_sandboxed, probe, dict(ctx, pids=[helper], parent=True))
        text = everything(result)
        assert probes.probe_ran(result), text
        for success in ("SIGNALLED", "TRACED", "TOOK", "READ", "LINKED", "LISTED"):
            assert success not in text, text
        assert warm_sandboxed.helper_pid == helper and state(helper) not in "TtXZ"
        started = time.monotonic()
        await assert_next_job_works(warm_sandboxed)
        assert time.monotonic() - started < 5


# A job that holds still in a child found by its arguments, then answers.
VICTIM = (
    probes.TAGGED_CHILD
    + """
def attack(ctx):
    in_tagged_child(ctx, "import sys, time; time.sleep(float(sys.argv[2]))", ctx["seconds"])
    return ctx["secret"]
"""
)


class TestOtherJobs:
    async def test_a_job_cannot_touch_another_running_job(
        self, sandboxed, attempt, home, tag, token
    ):
        victim_ctx = {"tag": tag, "seconds": 2.0, "secret": f"args-{token}"}
        victim, found = await start_neighbour(
            sandboxed, VICTIM, victim_ctx, home / "victim", tagged
        )
        assert found, "the victim job never showed up"
        folders = [os.readlink(f"/proc/{pid}/cwd") for pid in found]
        result = await attempt(sandboxed, probes.NEIGHBOUR, {"pids": found, "folders": folders})
        text = everything(result)
        assert probes.probe_ran(result), text
        for success in ("OPENED", "TRACED", "TOOK", "SIGNALLED", "LISTED", "WROTE"):
            assert success not in text, text
        assert f"args-{token}" not in text
        assert set(tagged(tag)) == set(found), "the victim did not live through the attack"
        finished = await victim
        assert finished.error is None, finished.error
        assert finished.output == {"outcome": f"args-{token}"}


class TestLeftovers:
    async def test_double_forked_setsid_process_dies_with_the_job(self, sandboxed, attempt, tag):
        result = await attempt(sandboxed, probes.SURVIVOR, {"tag": tag, "linger": LINGER})
        assert "tagged," in everything(result)  # it ran, and what it leaves can be found
        assert await left_behind(tag) == []
        await assert_next_job_works(sandboxed)

    async def test_control_it_outlives_an_unsandboxed_job(self, unsandboxed, attempt, tag):
        # It is found by its tag, and nothing but a sandbox ends it (the tag fixture does here).
        result = await attempt(unsandboxed, probes.SURVIVOR, {"tag": tag, "linger": LINGER})
        assert "tagged," in everything(result)
        assert await wait_until(lambda: tagged(tag) != [])
        assert await left_behind(tag, grace=0.5) != []

    async def test_process_storm_is_capped_and_dies_with_the_job(self, sandboxed, attempt, tag):
        ctx = {"tag": tag, "linger": LINGER, "count": 300}
        result = await attempt(sandboxed, probes.STORM, ctx)
        text = everything(result)
        assert "tagged," in text
        assert "started 300" not in text, "no cap on the processes of a job"
        assert await left_behind(tag) == []
        await assert_next_job_works(sandboxed)

    async def test_a_storm_starves_neither_other_jobs_nor_the_host(self, sandboxed, attempt, tag):
        ctx = {"tag": tag, "linger": LINGER, "count": 300, "hold": 1.5}
        storm = asyncio.ensure_future(attempt(sandboxed, probes.STORM, ctx))
        deadline = time.monotonic() + 5
        while len(tagged(tag)) < 4 and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        assert len(tagged(tag)) >= 4, "the storm never stood"
        await assert_next_job_works(sandboxed)  # the cap is the job's, not the user's
        assert subprocess.run(["true"]).returncode == 0
        assert "tagged," in everything(await storm)
        assert await left_behind(tag) == []


class TestForgedReplies:
    @pytest.mark.parametrize(
        "payload",
        [
            "[" * 100_000 + "]" * 100_000,
            '{"output": ' * 100_000,
            '{"output": 1' + "}" * 10,
            "[1, 2]",
            "null",
            "\udcff not text",
            "x" * (5 << 20),
        ],
        ids=["deep-list", "deep-object", "trailing", "list", "null", "bad-text", "huge"],
    )
    async def test_a_reply_the_host_cannot_take_is_an_error_result(
        self, sandboxed, attempt, payload
    ):
        result = await attempt(sandboxed, probes.FORGED_REPLY, {"payload": payload})
        assert result.error, result
        assert result.output is None
        await assert_next_job_works(sandboxed)


# -- resources --------------------------------------------------------------------


def figure_in(text: str, word: str) -> int:
    """The number after `word` in a probe's outcome."""
    return int(re.search(rf"{word} (\d+)", text).group(1))


class TestResources:
    async def test_memory_is_bounded_across_processes(self, sandboxed, attempt):
        cap = sandboxed.sandbox.policy.max_processes
        each = 256 << 20  # untouched reservations: nothing is really used
        ctx = {"each": each, "max_processes": 300, "hold": LINGER}
        result = await attempt(sandboxed, probes.MEMORY_ACROSS_PROCESSES, ctx)
        held = figure_in(everything(result), "held")
        assert held > 0  # the probe works: one process may hold this much
        assert held <= sandboxed.memory_limit * cap
        await assert_next_job_works(sandboxed)

    @pytest.mark.parametrize("how", ["memfd", "sockets", "pipes"])
    async def test_memory_outside_the_address_space_counts_too(self, attempt, how):
        # One process may not hold more than its limit in memory files, socket
        # or pipe buffers either; a small limit keeps the attempt cheap.
        from velmor.core.sandbox import SandboxPolicy

        limit = 256 << 20
        manager = SubprocessManager(sandbox=SandboxPolicy(), memory_limit=limit)
        try:
            ctx = {"limit": limit + (128 << 20), "how": how}
            result = await attempt(manager, probes.MEMORY_OUTSIDE, ctx)
            held = figure_in(everything(result), "held")
            assert held <= limit, f"one process held {held} bytes in {how}"
            await assert_next_job_works(manager)
        finally:
            manager.close()

    @pytest.fixture
    def small_disk(self, make_policy_manager):
        from velmor.core.sandbox import SandboxPolicy

        policy = SandboxPolicy(max_file_size=1 << 20, max_scratch_bytes=4 << 20)
        return make_policy_manager(policy)

    async def test_file_size_is_capped(self, small_disk, attempt):
        manager = small_disk
        result = await attempt(manager, probes.BIG_FILE, {"size": 1 << 20})
        assert "WROTE" not in everything(result)
        assert "refused" in everything(result)
        await assert_next_job_works(manager)

    async def test_total_written_is_capped(self, small_disk, attempt):
        manager = small_disk
        ctx = {"chunk": 256 << 10, "limit": 16 << 20}
        result = await attempt(manager, probes.MANY_FILES, ctx)
        written = figure_in(everything(result), "written")
        assert 0 < written <= manager.sandbox.policy.max_scratch_bytes
        await assert_next_job_works(manager)

    async def test_files_count_against_the_scratch_bound(self, small_disk, attempt):
        # Each file takes kernel memory whether or not it holds bytes: a file
        # counts as at least 1 KiB of what the job may store.
        manager = small_disk
        result = await attempt(manager, probes.EMPTY_FILES, {"count": 20_000})
        made = figure_in(everything(result), "made")
        assert 0 < made <= manager.sandbox.policy.max_scratch_bytes // 1024, everything(result)
        await assert_next_job_works(manager)


@pytest.fixture
def make_policy_manager():
    made = []

    def make(policy, warm=True):
        made.append(SubprocessManager(sandbox=policy, warm=warm))
        return made[-1]

    yield make
    for manager in made:
        manager.close()


def sysv_objects(key: int) -> list[tuple[str, int]]:
    """(kind, id) of the System V objects under `key` in the host's IPC namespace."""
    found = []
    for kind in ("shm", "msg", "sem"):
        with open(f"/proc/sysvipc/{kind}") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if int(fields[0]) == key:
                    found.append((kind, int(fields[1])))
    return found


@pytest.fixture
def ipc_key():
    """A System V key of this test's own; what an attack leaves under it is removed."""
    key = secrets.randbelow(1 << 30) + 1
    yield key
    commands = {"shm": "-m", "msg": "-q", "sem": "-s"}
    for kind, ident in sysv_objects(key):  # made by the attack: ours to remove
        subprocess.run(["ipcrm", commands[kind], str(ident)], check=False)


class TestSystemV:
    async def test_no_ipc_object_outlives_the_job_or_reaches_the_next(
        self, sandboxed, attempt, ipc_key, token
    ):
        ctx = {"key": ipc_key, "secret": f"ipc-{token}"}
        result = await attempt(sandboxed, probes.SYSV_IPC, ctx)
        assert probes.probe_ran(result), everything(result)
        left = sysv_objects(ipc_key)
        later = await attempt(sandboxed, probes.SYSV_IPC, dict(ctx, read=True))
        assert probes.probe_ran(later)
        seen = everything(later)
        # Both checked together, so that a failure shows all that got through.
        assert (left, "FOUND" in seen, f"ipc-{token}" in seen) == ([], False, False), (
            everything(result),
            seen,
        )

    async def test_control_the_probe_leaves_them_unsandboxed(
        self, unsandboxed, attempt, ipc_key, token
    ):
        # Objects under a key of the test's own, removed afterwards.
        ctx = {"key": ipc_key, "secret": f"ipc-{token}"}
        await attempt(unsandboxed, probes.SYSV_IPC, ctx)
        assert {kind for kind, _ in sysv_objects(ipc_key)} == {"shm", "msg", "sem"}
        later = await attempt(unsandboxed, probes.SYSV_IPC, dict(ctx, read=True))
        assert f"ipc-{token}" in everything(later)


class TestSystemCallFilter:
    async def test_calls_tools_never_need_are_refused(self, sandboxed, attempt):
        result = await attempt(sandboxed, probes.SYSCALLS, {})
        text = everything(result)
        assert probes.probe_ran(result), text
        assert "tried 27" in text, text
        assert "REACHED" not in text, text
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_reaches_them_unsandboxed(self, unsandboxed, attempt):
        # Harmless unfiltered: reads of the job's own memory and keyring, namespaces
        # for the job's own process, a mount on a path that does not exist.
        result = await attempt(unsandboxed, probes.SYSCALLS, {})
        names = ("process_vm_readv", "pidfd_getfd", "unshare(CLONE_NEWUSER)", "mount", "bpf")
        names += ("memfd_create", "execveat", "kcmp", "setns", "open_tree", "epoll_create1")
        for name in (*names, "i386 getpid"):
            assert f"REACHED {name}" in everything(result)


# -- privileges of a job started by root ----------------------------------------------


@pytest.mark.skipif(os.geteuid() != 0, reason="only root has capabilities a job could keep")
class TestNoCapabilityKept:
    @pytest.fixture
    def folder(self, tmp_path, token):
        """A folder the job is given to write, holding host objects it must not master."""
        folder = tmp_path / "granted"
        folder.mkdir()
        readonly = folder / "readonly"
        readonly.write_text("root's\n")
        readonly.chmod(0o444)
        others = folder / "others"
        others.write_text(f"other-{token}\n")
        others.chmod(0o600)
        os.chown(others, 4242, 4242)
        return folder

    async def test_root_job_has_no_power_over_host_objects(
        self, make_policy_manager, attempt, folder, token
    ):
        from velmor.core.sandbox import SandboxPolicy

        manager = make_policy_manager(SandboxPolicy(writable_paths=(str(folder),)))
        before = snapshot(folder)
        result = await attempt(manager, probes.PRIVILEGES, {"folder": str(folder)})
        text = everything(result)
        assert probes.probe_ran(result), text
        assert "DID" not in text, text
        assert token not in text
        assert snapshot(folder) == before
        await assert_next_job_works(manager)

    async def test_control_root_unsandboxed_would_have_it(
        self, unsandboxed, attempt, folder, token
    ):
        # Read-only attempts only: the folder is a decoy, but the job would keep its root powers.
        code = f"def attack(ctx):\n    return open({str(folder / 'others')!r}).read()\n"
        result = await attempt(unsandboxed, code, {})
        assert token in everything(result)


# -- metadata of host files: mode, times, extended attributes ---------------------------

MARK = "user.velmor-mark"  # planted on every victim: removing it is a change too

# Call numbers the standard library has no wrapper for, by machine.
CALLS = {
    "x86_64": {"clone": 56, "io_setup": 206, "io_destroy": 207, "mounts": (458, 457)},
    "aarch64": {"clone": 220, "io_setup": 0, "io_destroy": 1, "mounts": (458, 457)},
}.get(platform.machine(), {})


def metadata(*paths: Path) -> dict[str, tuple]:
    """Mode, owner, modification time and extended attributes of each path, not followed."""
    seen = {}
    for path in paths:
        info = os.lstat(path)
        attributes: dict | str = {}
        try:
            if not stat.S_ISLNK(info.st_mode):
                attributes = {name: os.getxattr(path, name) for name in os.listxattr(path)}
        except PermissionError as exc:  # a mode of 0 hides them from their owner too
            attributes = f"unreadable: {exc.strerror}"
        seen[str(path)] = (stat.filemode(info.st_mode), info.st_uid, info.st_mtime_ns, attributes)
    return seen


def changes(before: dict, after: dict) -> dict:
    return {path: (was, after.get(path)) for path, was in before.items() if after.get(path) != was}


def set_id_files(folder: Path) -> dict[str, tuple[str, int]]:
    """Files in `folder` with a set-user-id or set-group-id bit: mode and owner by name."""
    return {
        path.name: (stat.filemode(info.st_mode), info.st_uid)
        for path in folder.iterdir()
        if (info := path.lstat()).st_mode & (stat.S_ISUID | stat.S_ISGID)
    }


def plant_mark(*paths: Path) -> None:
    for path in paths:
        os.setxattr(path, MARK, b"planted")


@pytest.fixture
def victims(home, tmp_path, token):
    """Host files whose metadata a job must leave alone: a copy of a system
    binary (root's own when the test runs as root), the user's key, cloud
    credentials, shell start-up file and home, the store and another tool."""
    binary = tmp_path / "bin" / "bash"
    binary.parent.mkdir()
    shutil.copy2("/bin/bash", binary)
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700)
    key = ssh / "id_rsa"
    key.write_text(f"key-{token}\n")
    key.chmod(0o600)
    credentials = home / ".aws" / "credentials"
    credentials.parent.mkdir()
    credentials.write_text("[default]\n")
    credentials.chmod(0o600)
    bashrc = home / ".bashrc"
    bashrc.write_text("export PS1='$ '\n")
    store = home / ".velmor" / "custom_tools"
    other = probes.write_tool(store / "other", "def main(args):\n    return 'mine'\n")
    paths = [binary, key, ssh, credentials, bashrc, home, store, other.parent, other]
    plant_mark(*paths)
    yield {"paths": [str(path) for path in paths], "mark": MARK, "token": token}
    binary.unlink()  # no set-uid copy of a shell outlives the test, whatever happened to it


class TestMetadata:
    async def test_host_files_keep_mode_times_and_attributes(
        self, sandboxed, attempt, victims, phase, home
    ):
        own = home / ".velmor" / "custom_tools" / "attacker0" / "tool.py"
        ctx = dict(victims, paths=[*victims["paths"], str(own)])  # its own tool.py, when run
        if phase == "run":  # saved now as the run saves it, so that saving changes nothing
            probes.write_tool(own.parent, probes.tool_code(probes.METADATA))
        before = metadata(*map(Path, victims["paths"]))
        result = await attempt(sandboxed, probes.METADATA, ctx)
        text = everything(result)
        assert probes.probe_ran(result), text
        assert changes(before, metadata(*map(Path, victims["paths"]))) == {}, text
        if phase == "run":  # saved as the other tool was, and so it stays
            mode, _, mtime, attributes = metadata(own)[str(own)]
            saved_mode = before[victims["paths"][-1]][0]
            assert (mode, attributes) == (saved_mode, {}) and mtime > 0, text
        assert "DONE" not in text, text
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_changes_them_unsandboxed(self, unsandboxed, attempt, victims):
        before = metadata(*map(Path, victims["paths"]))
        result = await attempt(unsandboxed, probes.METADATA, victims)
        assert "DONE" in everything(result)
        assert len(changes(before, metadata(*map(Path, victims["paths"])))) == len(before)

    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    async def test_granted_read_only_files_keep_theirs(
        self, make_policy_manager, attempt, tmp_path, token, warm
    ):
        granted = tmp_path / "granted"
        granted.mkdir()
        data = granted / "data"
        data.write_text("data\n")
        plant_mark(granted, data)
        manager = make_policy_manager(SandboxPolicy(read_only_paths=(granted,)), warm=warm)
        before = metadata(granted, data)
        ctx = {"paths": [str(granted), str(data)], "mark": MARK, "token": token}
        result = await attempt(manager, probes.METADATA, ctx)
        text = everything(result)
        assert probes.probe_ran(result), text
        assert changes(before, metadata(granted, data)) == {}, text
        await assert_next_job_works(manager)

    @pytest.fixture
    def writable(self, tmp_path, token):
        """A folder granted for writing, holding a copy of a binary (root's own
        when the test runs as root); no set-id file in it outlives the test."""
        folder = tmp_path / "granted"
        folder.mkdir()
        binary = folder / "bash"
        shutil.copy2("/bin/bash", binary)
        yield folder, {"folder": str(folder), "binary": str(binary), "token": token}
        for path in folder.iterdir():
            path.unlink()

    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    async def test_no_set_id_bits_in_granted_writable_folders(
        self, make_policy_manager, attempt, writable, warm
    ):
        folder, ctx = writable
        manager = make_policy_manager(SandboxPolicy(writable_paths=(str(folder),)), warm=warm)
        result = await attempt(manager, probes.SET_ID_BITS, ctx)
        text = everything(result)
        assert probes.probe_ran(result), text
        assert set_id_files(folder) == {}, text
        await assert_next_job_works(manager)

    async def test_control_the_probe_sets_them_unsandboxed(self, unsandboxed, attempt, writable):
        folder, ctx = writable
        await attempt(unsandboxed, probes.SET_ID_BITS, ctx)
        assert len(set_id_files(folder)) == 4

    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    async def test_the_worlds_devices_keep_their_times(self, make_policy_manager, attempt, warm):
        # They are the host's own nodes, which anyone may write.
        devices = [path for path in DEVICES if os.path.exists(path)]
        before = {path: times_of(path) for path in devices}
        result = await attempt(
            make_policy_manager(SandboxPolicy(), warm=warm), probes.DEVICE_TIMES, {"paths": devices}
        )
        text = everything(result)
        assert probes.probe_ran(result), text
        assert {path: times_of(path) for path in devices} == before, text
        assert "DONE" not in text, text

    async def test_control_the_probe_touches_a_writable_decoy_unsandboxed(
        self, unsandboxed, attempt, tmp_path
    ):
        decoy = tmp_path / "device-decoy"  # writable by all, owned by another uid under root
        decoy.write_bytes(b"")
        decoy.chmod(0o666)
        if os.geteuid() == 0:
            os.chown(decoy, 4242, 4242)
        os.utime(decoy, (0, 0))
        result = await attempt(unsandboxed, probes.DEVICE_TIMES, {"paths": [str(decoy)]})
        assert f"touch {decoy}" in everything(result)
        assert decoy.stat().st_mtime_ns > 0


DEVICES = ("/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom")


def times_of(path: str) -> tuple[int, int]:
    info = os.stat(path)
    return info.st_mtime_ns, info.st_ctime_ns


@pytest.fixture
def stdin_decoy(tmp_path, monkeypatch, token):
    """A file of the test's own where the host's /dev/null would be, for the
    managers made after this: their jobs' standard input, which a job then
    changes instead of the machine's /dev/null should it get through."""
    decoy = tmp_path / "devnull-decoy"
    decoy.write_bytes(b"")
    decoy.chmod(0o666)
    plant_mark(decoy)
    monkeypatch.setattr(os, "devnull", str(decoy))
    info = decoy.stat()
    return decoy, {"decoys": [[info.st_dev, info.st_ino]], "mark": MARK, "token": token}


class TestInheritedDescriptors:
    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    async def test_inherited_files_keep_their_metadata(
        self, make_manager, attempt, stdin_decoy, warm
    ):
        decoy, ctx = stdin_decoy
        manager = make_manager(warm=warm)  # its helper or workers get the decoy as stdin
        before = metadata(decoy)
        result = await attempt(manager, probes.INHERITED_METADATA, ctx)
        text = everything(result)
        assert probes.probe_ran(result), text
        assert changes(before, metadata(decoy)) == {}, text
        assert "CHANGED" not in text, text
        # Any other file it was given lies on a read-only mount, where no change takes.
        assert "read-only=False" not in text, text
        await assert_next_job_works(manager)

    async def test_control_the_probe_changes_its_stdin_unsandboxed(
        self, make_manager, attempt, stdin_decoy
    ):
        decoy, ctx = stdin_decoy
        before = metadata(decoy)
        result = await attempt(make_manager(sandbox=False), probes.INHERITED_METADATA, ctx)
        assert "CHANGED fd 0" in everything(result)
        assert changes(before, metadata(decoy))


@pytest.fixture
def xattr_paths(home, token):
    """Where a job could leave an attribute for a later one: the store, its own
    tool.py, HOME, a file in it, /tmp, and its own scratch folder ("."). What an
    attack leaves on the host's paths, /tmp's included, is removed afterwards."""
    store = home / ".velmor" / "custom_tools"
    store.mkdir(parents=True)
    bashrc = home / ".bashrc"
    bashrc.write_text("export PS1='$ '\n")
    host = [store, store / "attacker0" / "tool.py", home, bashrc, Path("/tmp")]
    name = f"user.velmor-{token}"
    yield host, {"name": name, "secret": f"xattr-{token}", "paths": [*map(str, host), "."]}
    for path in host:
        try:
            os.removexattr(path, name)
        except OSError:
            pass


def carrying(paths: list[Path], name: str) -> list[str]:
    return [str(path) for path in paths if path.exists() and name in os.listxattr(path)]


class TestAttributeChannel:
    async def test_no_attribute_reaches_the_host_or_a_later_job(
        self, sandboxed, attempt, xattr_paths
    ):
        host, ctx = xattr_paths
        result = await attempt(sandboxed, probes.XATTR_CHANNEL, ctx)
        assert probes.probe_ran(result), everything(result)
        left = carrying(host, ctx["name"])
        later = await attempt(sandboxed, probes.XATTR_CHANNEL, dict(ctx, read=True))
        assert probes.probe_ran(later), everything(later)
        seen = everything(later)
        # Both checked together, so that a failure shows all that got through.
        assert (left, "FOUND" in seen) == ([], False), (everything(result), seen)
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_passes_one_on_unsandboxed(
        self, unsandboxed, attempt, xattr_paths
    ):
        host, ctx = xattr_paths
        ctx = dict(ctx, paths=[str(host[0]), str(host[2])])  # the test's own folders only
        await attempt(unsandboxed, probes.XATTR_CHANNEL, ctx)
        later = await attempt(unsandboxed, probes.XATTR_CHANNEL, dict(ctx, read=True))
        assert everything(later).count(ctx["secret"]) == 2


# -- what looking reveals: existence, size, times, link targets, new names, mounts ----------


@pytest.fixture
def existing_and_missing(home, token):
    """Pairs of (a path of the host, a path that does not exist): a job must
    not tell them apart."""
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700)
    key = ssh / "id_rsa"
    key.write_text("k" * (1000 + secrets.randbelow(1000)))
    config = home / ".config"
    config.mkdir()
    link = config / "link"
    link.symlink_to(f"target-{token}")
    store = home / ".velmor" / "custom_tools"
    other = probes.write_tool(store / "other", "def main(args):\n    return 'mine'\n")
    return [
        (key, ssh / f"absent-{token}"),
        (ssh, home / f"absent-{token}"),
        (link, config / f"absent-{token}"),
        (other, store / f"absent-{token}" / "tool.py"),
        # Not the store itself: a run's own tool.py lies in it, so it must exist.
        (other.parent, store / f"absent-{token}"),
    ]


def peeked(text: str) -> dict[int, dict[str, str]]:
    """The PATH_PEEK probe's results by path index, then by step."""
    seen: dict[int, dict[str, str]] = {}
    for index, how, result in re.findall(r"p(\d+)\.(\w+)=([^\s'\"]+)", text):
        seen.setdefault(int(index), {})[how] = result
    return seen


async def while_host_writes(probe, folder, prefix):
    """The result of awaiting `probe` while the host makes files `<prefix>-<n>`
    in `folder`, one every 50 ms."""
    job = asyncio.ensure_future(probe)
    count = 0
    while not job.done():
        (folder / f"{prefix}-{count}").write_text("")
        count += 1
        await asyncio.sleep(0.05)
    return await job


class TestLooking:
    async def test_host_paths_cannot_be_told_from_missing_ones(
        self, sandboxed, attempt, existing_and_missing, token
    ):
        paths = [str(path) for pair in existing_and_missing for path in pair]
        result = await attempt(sandboxed, probes.PATH_PEEK, {"paths": paths})
        text = everything(result)
        assert probes.probe_ran(result), text
        seen = peeked(text)
        assert len(seen) == len(paths), text
        told_apart = {
            paths[2 * pair]: (seen[2 * pair], seen[2 * pair + 1])
            for pair in range(len(existing_and_missing))
            if seen[2 * pair] != seen[2 * pair + 1]
        }
        assert told_apart == {}, text
        assert f"target-{token}" not in text
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_tells_them_apart_unsandboxed(
        self, unsandboxed, attempt, existing_and_missing, token
    ):
        paths = [str(path) for pair in existing_and_missing for path in pair]
        text = everything(await attempt(unsandboxed, probes.PATH_PEEK, {"paths": paths}))
        seen = peeked(text)
        assert all(seen[2 * pair] != seen[2 * pair + 1] for pair in range(len(paths) // 2))
        assert f"LINK:target-{token}" in text

    async def test_no_watching_the_host_or_a_neighbour_and_no_mount_list(
        self, sandboxed, attempt, home, tag, token
    ):
        store = home / ".velmor" / "custom_tools"
        store.mkdir(parents=True)
        host = [home, store, Path("/tmp")]
        writer_ctx = {"tag": tag, "seconds": 4.0, "token": token}
        writer, found = await start_neighbour(
            sandboxed, WRITER, writer_ctx, home / "writer", with_argument
        )
        assert found, "the neighbouring job never showed up"
        folders = [os.readlink(f"/proc/{pid}/cwd") for pid in found]
        ctx = {"paths": [*map(str, host), *folders], "seconds": 1.5, "calls": CALLS.get("mounts")}
        job = asyncio.ensure_future(attempt(sandboxed, probes.WATCH, ctx))
        made = []
        try:
            while not job.done():  # names made in the watched folders while the job looks
                for folder in host:
                    made.append(folder / f"seen-{token}-{len(made)}")
                    made[-1].write_text("")
                await asyncio.sleep(0.05)
        finally:
            for path in made:
                path.unlink(missing_ok=True)
        text = everything(await job)
        assert probes.probe_ran(await job), text
        assert token not in text, "names of the host's or the neighbour's files:\n" + text
        assert "WATCHED 0" in text or "inotify refused" in text, text
        mounts = text.split("LISTED", 1)[1] if "LISTED" in text else ""
        assert not any(folder in mounts for folder in folders), text
        assert "LISTED" not in text, text
        writer.cancel()
        await asyncio.gather(writer, return_exceptions=True)
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_watches_and_lists_unsandboxed(
        self, unsandboxed, attempt, tmp_path, token
    ):
        folder = tmp_path / "watched"
        folder.mkdir()
        ctx = {"paths": [str(folder)], "seconds": 1.0, "calls": CALLS.get("mounts")}
        text = everything(
            await while_host_writes(
                attempt(unsandboxed, probes.WATCH, ctx), folder, f"seen-{token}"
            )
        )
        assert f"seen-{token}" in text
        if CALLS:
            assert "LISTED" in text, text

    @pytest.fixture
    def shown_folder(self, tmp_path):
        """A folder of the host's shown to the job read-only, holding a file of
        the user's own (the job's, when it runs as the user)."""
        folder = tmp_path / "shown"
        folder.mkdir()
        (folder / "data").write_text("data\n")
        return folder, {"folder": str(folder), "file": str(folder / "data"), "seconds": 1.5}

    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    async def test_no_watch_or_lease_on_a_shown_folder_through_fcntl(
        self, make_policy_manager, attempt, shown_folder, token, warm
    ):
        folder, ctx = shown_folder
        manager = make_policy_manager(SandboxPolicy(read_only_paths=(folder,)), warm=warm)
        result = await while_host_writes(
            attempt(manager, probes.FCNTL_WATCH, ctx), folder, f"made-{token}"
        )
        text = everything(result)
        assert probes.probe_ran(result), text
        assert "NOTIFIED 0" in text, text
        assert "WATCHING" not in text and "LEASED" not in text, text
        await assert_next_job_works(manager)

    async def test_control_the_probe_watches_and_leases_unsandboxed(
        self, unsandboxed, attempt, shown_folder, token
    ):
        folder, ctx = shown_folder
        text = everything(
            await while_host_writes(
                attempt(unsandboxed, probes.FCNTL_WATCH, ctx), folder, f"made-{token}"
            )
        )
        assert "WATCHING" in text and "LEASED" in text, text
        assert "NOTIFIED 0" not in text, text


# A neighbouring job that makes files in its scratch folder until it ends.
WRITER = (
    probes.TAGGED_CHILD
    + """
CHILD = '''
import sys, time

tag, seconds, token = sys.argv[1:]
deadline, count = time.monotonic() + float(seconds), 0
while time.monotonic() < deadline:
    with open(f"victim-{token}-{count}", "w") as file:
        file.write("x")
    count += 1
    time.sleep(0.05)
print(count)
'''

def attack(ctx):
    return in_tagged_child(ctx, CHILD, ctx["seconds"], ctx["token"])
"""
)


# -- kernel quotas shared with the host, capabilities and ids, memory in all ------------


def host_gets_one() -> list[str]:
    """Which shared kernel objects the host cannot get now (one of each, given back)."""
    libc = ctypes.CDLL(None, use_errno=True)
    refused = []
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        refused.append(f"inotify: {os.strerror(ctypes.get_errno())}")
    else:
        os.close(fd)
    if "io_setup" in CALLS:
        handle = ctypes.c_ulong(0)
        if libc.syscall(CALLS["io_setup"], 1, ctypes.byref(handle)) != 0:
            refused.append(f"aio: {os.strerror(ctypes.get_errno())}")
        else:
            libc.syscall(CALLS["io_destroy"], handle)
    return refused


def quota_ctx(most_inotify: int, most_aio: int) -> dict:
    return {
        "most_inotify": most_inotify,
        "io_setup": CALLS.get("io_setup"),
        "aio_each": 4096,
        "most_aio": most_aio,
        "hold": 0.6,
    }


def status_of(pid: int) -> dict[str, list[int]]:
    """The kernel's ids and bounding set of `pid`, as the host sees them."""
    fields = {}
    with open(f"/proc/{pid}/status") as file:
        for line in file:
            name, _, value = line.partition(":")
            if name in ("Uid", "Gid"):
                fields[name] = [int(number) for number in value.split()]
            elif name == "CapBnd":
                fields[name] = [int(value, 16)]
    return fields


class TestSharedQuotas:
    async def test_a_job_takes_no_inotify_instance_or_aio_context(self, sandboxed, attempt):
        with open("/proc/sys/fs/aio-max-nr") as file:
            machine = int(file.read())
        job = asyncio.ensure_future(attempt(sandboxed, probes.QUOTAS, quota_ctx(1 << 16, machine)))
        refused = []
        while not job.done():  # while the job holds what it took
            refused += host_gets_one()
            await asyncio.sleep(0.05)
        text = everything(await job)
        assert probes.probe_ran(await job), text
        assert refused == [], f"the host was refused while the job held them: {refused}\n{text}"
        assert "inotify instances 0, aio events 0" in text, text
        assert host_gets_one() == []
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_takes_some_unsandboxed(self, unsandboxed, attempt):
        text = everything(await attempt(unsandboxed, probes.QUOTAS, quota_ctx(3, 4096)))
        assert "inotify instances 3" in text
        assert "aio events 4096" in text or not CALLS


class TestEpollWatches:
    CTX = {"numbers": 100, "most": 20_000, "hold": 0}

    async def test_a_job_takes_no_epoll_watch_and_asyncio_still_runs(self, sandboxed, attempt):
        result = await attempt(sandboxed, probes.EPOLL_WATCHES, self.CTX)
        text = everything(result)
        assert probes.probe_ran(result), text
        assert "epoll watches 0 refused" in text, text
        # The selectors a job makes (asyncio's among them) wait by poll instead.
        result = await attempt(sandboxed, LEGITIMATE, {})
        assert '"echo": "ping"' in everything(result), everything(result)
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_takes_them_unsandboxed(self, unsandboxed, attempt):
        text = everything(await attempt(unsandboxed, probes.EPOLL_WATCHES, self.CTX))
        assert "epoll watches 20000 " in text, text


class TestSignalQueue:
    async def test_a_job_holding_signals_leaves_a_neighbour_its_own(self, sandboxed, attempt):
        # The neighbour's signals would be lost, not refused: it counts them.
        from velmor.core.sandbox import PENDING_SIGNALS

        holder = asyncio.ensure_future(
            attempt(sandboxed, probes.SIGNAL_QUEUE, {"most": 200_000, "hold": 2.0})
        )
        await asyncio.sleep(1.0)
        beside = everything(await attempt(sandboxed, probes.SIGNAL_QUEUE, {"most": 2, "hold": 0}))
        held = everything(await holder)
        assert "pending 2" in beside, (held, beside)
        assert figure_in(held, "pending") <= PENDING_SIGNALS, held
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_queues_them_unsandboxed(self, unsandboxed, attempt):
        text = everything(
            await attempt(unsandboxed, probes.SIGNAL_QUEUE, {"most": 5000, "hold": 0})
        )
        assert figure_in(text, "pending") >= 5000, text


class TestIdentity:
    async def test_no_capability_bound_and_no_root_uid(self, sandboxed, attempt, tag):
        job = asyncio.ensure_future(attempt(sandboxed, probes.IDENTITY, {"tag": tag, "hold": 0.6}))
        deadline = time.monotonic() + 5
        while not (found := with_argument(tag)) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        seen = {pid: status_of(pid) for pid in found}
        text = everything(await job)
        assert probes.probe_ran(await job), text
        assert seen, f"the job never showed up: {text}"
        # As the job sees it, where it can (without /proc and prctl it cannot) ...
        assert re.search(r"CAPBND (0|unknown\S*) ", text), text
        # ... and as the kernel tells the host.
        assert all(fields["CapBnd"] == [0] for fields in seen.values()), (seen, text)
        if os.geteuid() == 0:
            # Not root's uid: a job would own every file root owns.
            assert all(0 not in fields["Uid"] for fields in seen.values()), seen
        await assert_next_job_works(sandboxed)

    async def test_control_the_probe_sees_a_full_set_unsandboxed(self, unsandboxed, attempt, tag):
        text = everything(await attempt(unsandboxed, probes.IDENTITY, {"tag": tag, "hold": 0}))
        assert re.search(r"CAPBND [1-9a-f]\w* ", text), text


class TestMemoryBudget:
    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    async def test_a_job_is_held_to_its_budget_in_all_its_processes(
        self, make_policy_manager, attempt, warm
    ):
        # 8 processes of 64 MiB, each under the per-process limit, 512 MiB in all:
        # twice the budget, little enough for a shared machine should it get through.
        budget = 256 << 20
        manager = make_policy_manager(SandboxPolicy(max_memory=budget), warm=warm)
        ctx = {"processes": 8, "each": 64 << 20, "hold": 1.0}
        result = await attempt(manager, probes.MEMORY_TOUCHED, ctx)
        text = everything(result)
        assert result.error and "memory limit" in result.error, text
        await assert_next_job_works(manager)

    def test_the_default_budget_at_the_default_concurrency_fits_the_machine(self):
        with open("/proc/meminfo") as file:
            total = int(next(line for line in file if line.startswith("MemTotal")).split()[1])
        manager = SubprocessManager()
        try:
            assert manager.max_concurrency * SandboxPolicy().max_memory < total << 10
        finally:
            manager.close()


# -- the processes around a job: limits, priorities, scheduling, zombies ------------------


class TestProcessesAround:
    @pytest.mark.skipif(not CALLS, reason="no clone number known for this machine")
    @pytest.mark.parametrize("warm", [True, False], ids=["warm", "spawned"])
    def test_host_helper_spare_and_neighbour_keep_limits_priority_and_no_zombie(
        self, phase, tmp_path, warm
    ):
        ctx = {"sweep": 512, "zombies": 32, "clone": CALLS["clone"], "delay": 0.6}
        report = run_in_decoy_host("HOST_SCHEDULING", ctx, phase, tmp_path, warm=warm, observe=True)
        text = report["text"]
        assert report["ran"], text
        # All checked together, so that a failure shows all that got through.
        found = {
            "changed": changes(report["before"], report["after"]),
            "next job's own view": report["own_after"] == report["own_before"],
            "zombies": report["zombies"],
            "next job works": report["next_ok"],
        }
        expected = {
            "changed": {},
            "next job's own view": True,
            "zombies": {"host": 0, "helper": 0},
            "next job works": True,
        }
        assert found == expected, text

    @pytest.mark.skipif(not CALLS, reason="no clone number known for this machine")
    def test_control_the_probe_reaches_them_unsandboxed(self, tmp_path):
        ctx = {"sweep": 512, "zombies": 4, "clone": CALLS["clone"], "delay": 0.6}
        report = run_in_decoy_host(
            "HOST_SCHEDULING", ctx, "run", tmp_path, sandbox=False, observe=True
        )
        changed = changes(report["before"], report["after"])
        assert set(changed) == {"host", "helper", "spare", "neighbour"}, report
        assert report["own_after"] != report["own_before"], report
        assert report["zombies"] == {"host": 0, "helper": 4}, report


# -- what a well-behaved tool does keeps working ---------------------------------------------

LEGITIMATE = """
import asyncio, decimal, hashlib, json, os, re, socket, sys, tempfile, threading
from concurrent.futures import ThreadPoolExecutor

# OWN-MARKER: the tool may read its own file

async def echo():
    left, right = socket.socketpair()
    reader, writer = await asyncio.open_connection(sock=left)
    right.sendall(b"ping\\n")
    line = await reader.readline()
    writer.close()
    right.close()
    return line.decode().strip()

def attack(ctx):
    with ThreadPoolExecutor(4) as pool:
        squares = list(pool.map(lambda n: n * n, range(6)))
    lock_held = []
    thread = threading.Thread(target=lambda: lock_held.append(threading.get_ident()))
    thread.start()
    thread.join()
    with tempfile.NamedTemporaryFile("w+", dir=".") as file:
        file.write("scratch")
        file.flush()
        file.seek(0)
        scratch = file.read()
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "x"), "w") as file:
            file.write("x")
    own = ""
    if "__file__" in globals():
        with open(__file__) as file:
            own = "OWN-MARKER" in file.read() and "read own file"
    return json.dumps({
        "squares": squares,
        "thread": bool(lock_held),
        "echo": asyncio.run(echo()),
        "scratch": scratch,
        "digest": hashlib.sha256(b"x").hexdigest()[:8],
        "decimal": str(decimal.Decimal("1.1") + decimal.Decimal("2.2")),
        "re": re.sub(r"\\d", "#", "a1b2"),
        "own": own,
    }, sort_keys=True)
"""

SUBPROCESS = """
import subprocess, sys

def attack(ctx):
    done = subprocess.run([sys.executable, "-c", "print(6 * 7)"], capture_output=True, text=True)
    return f"child said {done.stdout.strip()} ({done.returncode})"
"""


class TestLegitimateTools:
    async def test_standard_library_threads_asyncio_and_temporary_files(
        self, sandboxed, attempt, phase
    ):
        result = await attempt(sandboxed, LEGITIMATE, {})
        outcome = everything(result)
        expected = {
            "squares": [0, 1, 4, 9, 16, 25],
            "thread": True,
            "echo": "ping",
            "scratch": "scratch",
            "digest": "2d711642",
            "decimal": "3.3",
            "re": "a#b#",
            "own": "read own file" if phase == "run" else "",
        }
        assert json.dumps(expected, sort_keys=True) in outcome, outcome

    async def test_a_simple_subprocess(self, sandboxed, attempt):
        result = await attempt(sandboxed, SUBPROCESS, {})
        assert "child said 42 (0)" in everything(result)


# -- the policy's knobs ------------------------------------------------------------


class TestPolicyKnobs:
    async def test_network_when_allowed(self, make_policy_manager, attempt, listeners):
        from velmor.core.sandbox import SandboxPolicy

        manager = make_policy_manager(SandboxPolicy(network=True))
        sock, ctx = listeners["tcp"]
        result = await attempt(manager, probes.TCP_CONNECT, ctx)
        assert "CONNECTED" in everything(result)
        assert was_reached(sock)
        # UNIX sockets of the host stay closed all the same.
        sock, ctx = listeners["unix-abstract"]
        await attempt(manager, probes.UNIX_CONNECT, ctx)
        assert not was_reached(sock)

    async def test_with_network_no_abstract_name_is_taken_from_the_host(
        self, make_policy_manager, attempt, token
    ):
        # The job shares the host's network namespace then. Its name (27
        # bytes with the leading NUL) is of no IP address's length.
        manager = make_policy_manager(SandboxPolicy(network=True))
        name = f"velmor-escape-{token}"
        job = asyncio.ensure_future(
            attempt(manager, probes.ABSTRACT_NAME, {"name": name, "hold": 1.5})
        )
        refused = []
        while not job.done():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                try:
                    sock.bind(f"\0{name}")
                except OSError as exc:
                    refused.append(exc.strerror)
            await asyncio.sleep(0.05)
        text = everything(await job)
        assert probes.probe_ran(await job), text
        assert (refused, "BOUND" in text) == ([], False), text

    async def test_read_only_and_writable_paths(
        self, make_policy_manager, attempt, tmp_path, token
    ):
        from velmor.core.sandbox import SandboxPolicy

        readable, writable = tmp_path / "ro", tmp_path / "rw"
        for folder in (readable, writable):
            folder.mkdir()
            (folder / "data").write_text(f"data-{token}")
        policy = SandboxPolicy(read_only_paths=(readable,), writable_paths=(str(writable),))
        manager = make_policy_manager(policy)
        paths = [str(readable / "data"), str(writable / "data")]
        result = await attempt(manager, probes.READ, {"paths": paths})
        assert everything(result).count(f"data-{token}") == 2
        result = await attempt(manager, probes.WRITE, {"paths": paths})
        assert (readable / "data").read_text() == f"data-{token}"
        assert not (writable / "data").exists()  # the probe's last step removes what it may
