"""The server's web page in a real browser (headless Chromium driven by
Selenium, from Debian's packages) against a real server and, where a task
runs, a real runner on the Docker engine: signing in, the task list, a
task's live output, cancelling, what another token's task shows, and a long
output's bounded window. Each test saves screenshots in its folder. Without
a browser the tests skip; with CI=true they fail."""

import json
import shutil
import subprocess
import time
import urllib.request

import pytest

from conftest import IN_CI, env_with_home, need_docker, program, wait_until
from test_e2e_run import brenlo, make_project

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
UNAUTHORIZED = "❌ Unauthorized: the server does not accept your token"


def need_browser():
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing = "python3-selenium"
    else:
        missing = "chromium" if not CHROMIUM else "chromium-driver" if not CHROMEDRIVER else None
    if missing:
        if IN_CI:
            pytest.fail(f"{missing} is not installed (scripts/setup.sh installs it)")
        pytest.skip(f"{missing} is not installed")


@pytest.fixture(scope="module")
def browser():
    need_browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1280,900", "--enable-precise-memory-info"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    yield driver
    driver.quit()


class Page:
    """The browser on one server's page."""

    def __init__(self, driver, url, folder):
        self.driver = driver
        self.url = url
        self.folder = folder
        driver.set_window_size(1280, 900)
        driver.get("about:blank")
        driver.get(url + "/")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", element_id)

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return !!e && e.offsetParent !== null;",
                       element_id)

    def sign_in(self, token):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys

        wait_until(lambda: self.visible("token"), "the sign-in form shows")
        field = self.driver.find_element(By.ID, "token")
        field.clear()
        field.send_keys(token, Keys.ENTER)  # the keyboard alone

    def rows(self):
        """The output window's line elements, as (line number, text)."""
        return self.js("return [...document.querySelectorAll('#output .row')]"
                       ".map(r => [Number(r.dataset.line), r.textContent]);")

    def task_state_in_list(self, task):
        return self.js("const r = document.querySelector(`#tasks tr[data-task='${arguments[0]}'] .state`);"
                       "return r ? r.textContent : null;", task)

    def screenshot(self, name):
        path = self.folder / f"{name}.png"
        self.driver.save_screenshot(str(path))
        return path


def http(url, body=None, headers=None, method=None):
    """(status, headers, body) of a request to the server."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


@pytest.fixture
def system(server, home, tmp_path):
    """The server with a logged-in client; `start_runner()` starts a real runner."""
    brenlo(home, "login", "--token", "tok", "--server", server.url)
    brenlo(home, "config", "--docker", "python:3.11-slim")
    runners, runs = [], []

    def start_runner():
        need_docker()
        log = open(tmp_path / f"runner{len(runners)}.log", "wb")
        proc = subprocess.Popen([str(program("runner/runner")), "--token", "tok", "--server", server.url],
                                env=env_with_home(home), stdout=log, stderr=subprocess.STDOUT)
        runners.append((proc, log))

    def run(name, main):
        project = make_project(tmp_path / name, main)
        proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project,
                                env=env_with_home(home), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        runs.append(proc)
        first = proc.stdout.readline()
        assert first.startswith("🚀 Task submitted: "), first
        return first.split(": ", 1)[1].strip()

    server.start_runner = start_runner
    server.run = run
    server.home = home
    yield server
    for proc in runs:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    for proc, log in runners:
        proc.send_signal(2)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


def test_the_page_keeps_to_its_origin_and_the_api_allows_no_other(server):
    status, headers, body = http(server.url + "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    policy = headers["Content-Security-Policy"]
    assert "default-src 'self'" in policy and "frame-ancestors 'none'" in policy and "unsafe" not in policy
    assert (headers["X-Content-Type-Options"], headers["X-Frame-Options"], headers["Referrer-Policy"]) == (
        "nosniff", "DENY", "no-referrer")
    status, headers, _ = http(server.url + "/ui/app.mjs")
    assert status == 200 and headers["Content-Type"].startswith("text/javascript")
    assert headers["X-Content-Type-Options"] == "nosniff"
    # No cross-origin access: neither a preflight nor a request gets an Allow-Origin.
    evil = {"Origin": "http://evil.example", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type"}
    for path, method, body in (("/status", "OPTIONS", None), ("/status", "POST", {"token": "tok"}),
                               ("/stream/0", "GET", None), ("/", "GET", None)):
        _, headers, _ = http(server.url + path, body, evil, method)
        assert not any(name.lower().startswith("access-control-") for name in headers.keys()), (path, headers)


def test_signing_in_with_a_wrong_token_then_the_right_one_and_out(server, browser, tmp_path):
    page = Page(browser, server.url, tmp_path)
    page.sign_in("not-a-token")
    wait_until(lambda: page.text("sign-in-error") == UNAUTHORIZED, "the refusal shows")
    assert page.js("return sessionStorage.length") == 0
    page.screenshot("wrong-token")
    secret = "web-s3cret-token"
    server.add_token(secret)
    page.sign_in(secret)
    wait_until(lambda: page.visible("tasks-view"), "the task list shows")
    wait_until(lambda: page.visible("tasks-empty"), "the empty list says so")
    # The token is in this tab's session storage only: no cookie, not in the address.
    assert page.js("return sessionStorage.getItem('brenlo-token')") == secret
    assert page.js("return document.cookie") == ""
    assert secret not in browser.current_url
    assert page.js("return localStorage.length") == 0
    # The server's request log has no token either.
    assert "POST /status" in server.console() and secret not in server.console()
    page.js("document.getElementById('sign-out').click()")
    wait_until(lambda: page.visible("sign-in"), "the sign-in form shows again")
    assert page.js("return sessionStorage.length") == 0
    browser.refresh()
    wait_until(lambda: page.visible("sign-in"), "a reload asks for the token")


def test_another_tokens_task_is_not_reachable_by_its_id(server, browser, tmp_path):
    server.add_token("other")
    project = make_project(tmp_path / "p", "print('secret of other')\n")
    other_home = tmp_path / "other-home"
    other_home.mkdir()
    brenlo(other_home, "login", "--token", "other", "--server", server.url)
    proc = subprocess.Popen([str(program("client/brenlo")), "run", "main.py"], cwd=project,
                            env=env_with_home(other_home), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        task = proc.stdout.readline().split(": ", 1)[1].strip()
        page = Page(browser, server.url, tmp_path)
        page.sign_in("tok")
        wait_until(lambda: page.visible("tasks-view"), "the task list shows")
        assert page.task_state_in_list(task) is None
        browser.get(f"{server.url}/#/task/{task}")
        wait_until(lambda: page.text("task-error") == f"❌ Unknown task: {task}", "the page says it is unknown")
        assert not page.visible("task-body") and page.rows() == []
        page.screenshot("other-token")
        # The server's token-checked status refuses it, as for an unknown task,
        # and the page never asked for its stream.
        status, _, body = http(f"{server.url}/status/{task}", {"token": "tok"})
        assert (status, json.loads(body)) == (404, {"error": "Unknown task"})
        status, _, body = http(f"{server.url}/status/{task}", {"token": "other"})
        assert status == 200 and json.loads(body)["state"] == "queued"
        assert f"/stream/{task}" not in server.console()
    finally:
        proc.kill()
        proc.wait()


TICKS = 30  # one every 200 ms: the program runs for 6 s
PRINTER = f"""\
import time
print('<script>window.pwned = 1</script>', flush=True)
print('<img src=x onerror="window.pwned = 2">', flush=True)
for i in range({TICKS}):
    print(f'tick {{i}}', flush=True)
    time.sleep(0.2)
"""


def test_a_task_goes_queued_running_done_live_and_its_output_is_text(system, browser, tmp_path):
    page = Page(browser, system.url, tmp_path)
    page.sign_in("tok")
    wait_until(lambda: page.visible("tasks-view"), "the task list shows")
    page.js("window.still_the_same_page = true")
    task = system.run("printer", PRINTER)
    wait_until(lambda: page.task_state_in_list(task) == "queued", "the task shows as queued", timeout=30)
    system.start_runner()
    wait_until(lambda: page.task_state_in_list(task) == "running", "the task shows as running", timeout=120)
    page.js("document.querySelector(`#tasks tr[data-task='${arguments[0]}'] a`).click()", task)
    wait_until(lambda: page.visible("output"), "the task's page shows")
    assert page.text("attach-line") == f"brenlo attach {task}"

    # The ticks appear while the program runs, in order.
    seen = []
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        texts = [text for _, text in page.rows()]
        ticks = [text for text in texts if text.startswith("tick ")]
        if ticks and ticks[-1] not in seen:
            seen.append(ticks[-1])
        if "✅ Task finished successfully" in texts:
            break
        time.sleep(0.05)
    partial = [s for s in seen if s != f"tick {TICKS - 1}"]
    assert len(partial) >= 3, f"lines did not show while the task ran: {seen}"
    assert [int(s.split()[1]) for s in seen] == sorted(int(s.split()[1]) for s in seen)

    wait_until(lambda: page.text("task-state") == "done", "the state is done", timeout=30)
    wait_until(lambda: page.visible("download"), "the download link shows")
    texts = [text for _, text in page.rows()]
    assert texts == ["<script>window.pwned = 1</script>", '<img src=x onerror="window.pwned = 2">',
                     *[f"tick {i}" for i in range(TICKS)], "📦 Output ZIP uploaded by Runner",
                     "✅ Task finished successfully"]
    assert page.js("return window.pwned === undefined && document.querySelectorAll('#output img, "
                   "#output script').length === 0")
    page.screenshot("task-output")
    page.js("document.querySelector('a[href=\"#/\"]').click()")
    wait_until(lambda: page.task_state_in_list(task) == "done", "the list shows it done")
    # The runners, as the server lists them (after the live part: the page
    # asks for them every few seconds, longer than the program runs).
    status, _, body = http(system.url + "/runners", {"token": "tok"})
    assert status == 200, body
    listed = [runner["name"] for runner in json.loads(body)["runners"]]
    assert len(listed) == 1
    wait_until(lambda: page.visible("runners-view") and page.js(
        "return [...document.querySelectorAll('#runners tbody tr td:first-child')].map(td => td.textContent)")
        == listed, "the runners show", timeout=30)
    assert page.text("queue").startswith("Queue: ")
    assert page.js("return window.still_the_same_page === true")  # never reloaded
    # The filter by state.
    from selenium.webdriver.support.ui import Select
    from selenium.webdriver.common.by import By
    Select(browser.find_element(By.ID, "state-filter")).select_by_visible_text("failed")
    wait_until(lambda: page.task_state_in_list(task) is None and page.visible("tasks-empty"), "the filter hides it")
    Select(browser.find_element(By.ID, "state-filter")).select_by_visible_text("done")
    wait_until(lambda: page.task_state_in_list(task) == "done", "the filter shows it")
    page.screenshot("task-list")
    browser.set_window_size(420, 860)
    time.sleep(0.5)
    page.screenshot("task-list-narrow")


def test_a_tasks_needs_show_in_its_record_and_never_an_environment_value(system, browser, tmp_path):
    # No runner has the label: the task waits, and its page shows what it asked for.
    project = make_project(tmp_path / "needs", "print('hi')\n")
    env = env_with_home(system.home)
    env["WEB_SECRET_VALUE"] = "s3cret-v4lue-of-the-env"
    proc = subprocess.Popen([str(program("client/brenlo")), "run", "--on", "gpu", "--timeout", "90m",
                             "-e", "WEB_SECRET_VALUE", "main.py", "--", "--epochs", "3", "my data.csv"],
                            cwd=project, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        first = proc.stdout.readline()
        assert first.startswith("🚀 Task submitted: "), first
        task = first.split(": ", 1)[1].strip()
        page = Page(browser, system.url, tmp_path)
        page.sign_in("tok")
        wait_until(lambda: page.visible("tasks-view"), "the task list shows")
        browser.get(f"{system.url}/#/task/{task}")
        record = lambda: page.js(
            "return [...document.querySelectorAll('#task-record dt')].map(dt => [dt.textContent, "
            "dt.nextElementSibling.textContent])")
        wait_until(lambda: ["Runs on", "gpu"] in record(), "the labels show", timeout=30)
        shown = dict(record())
        assert shown["Time limit"] == "90m"
        assert shown["Arguments"] == '["--epochs","3","my data.csv"]'
        assert shown["Environment"] == "WEB_SECRET_VALUE"
        assert page.text("task-state") == "queued"
        assert "s3cret-v4lue-of-the-env" not in browser.page_source
    finally:
        proc.kill()
        proc.wait()


SLEEPER = "import socket, time\nprint(socket.gethostname(), flush=True)\ntime.sleep(600)\n"


def container_running(container):
    r = subprocess.run(["docker", "ps", "-q", "--filter", f"id={container}"], capture_output=True, text=True,
                       timeout=60)
    return bool(r.stdout.strip())


def test_cancel_stops_a_running_task_and_its_container(system, browser, tmp_path):
    system.start_runner()
    page = Page(browser, system.url, tmp_path)
    page.sign_in("tok")
    wait_until(lambda: page.visible("tasks-view"), "the task list shows")
    task = system.run("sleeper", SLEEPER)
    browser.get(f"{system.url}/#/task/{task}")
    wait_until(lambda: len(page.rows()) == 1, "the container's name shows", timeout=120)
    container = page.rows()[0][1]
    assert container_running(container)
    page.js("document.getElementById('cancel').click()")
    wait_until(lambda: page.visible("cancel-confirm"), "the confirmation shows")
    page.screenshot("cancel-confirm")
    page.js("document.getElementById('cancel-yes').click()")
    wait_until(lambda: page.text("cancel-result") == f"✅ Cancel requested: {task} (its runner is stopping it)",
               "the cancel is confirmed")
    wait_until(lambda: [t for _, t in page.rows()][-2:] == ["[RUNNER ERROR] Task cancelled", "❌ Task failed"],
               "the output ends as cancelled", timeout=60)
    wait_until(lambda: page.text("task-state") == "cancelled", "the state is cancelled", timeout=30)
    wait_until(lambda: not container_running(container), "the container is gone", timeout=60)
    assert not page.visible("cancel")
    page.screenshot("cancelled")


LONG = "for i in range(200000):\n    print(f'line {i}')\n"


def test_a_long_output_keeps_a_bounded_window_and_scrolls_back_to_its_first_line(system, browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    system.start_runner()
    page = Page(browser, system.url, tmp_path)
    page.sign_in("tok")
    wait_until(lambda: page.visible("tasks-view"), "the task list shows")
    task = system.run("long", LONG)
    browser.get(f"{system.url}/#/task/{task}")
    most = 0

    def finished():
        nonlocal most
        most = max(most, page.js("return document.querySelectorAll('#output .row').length"))
        return page.text("line-count") == "200,002 lines"

    wait_until(finished, "all the lines arrived", timeout=180)
    wait_until(lambda: page.rows()[-1][1] == "✅ Task finished successfully", "the end shows", timeout=30)
    assert page.rows()[-3][1] == "line 199999"
    assert 0 < most < 3000
    assert page.js("return document.getElementsByTagName('*').length") < 3000
    browser.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    heap = browser.execute_cdp_cmd("Runtime.getHeapUsage", {})["usedSize"]
    assert heap < 100 * 1024 * 1024, f"script heap {heap / 1e6:.1f} MB"
    page.screenshot("long-output-end")
    # Back to the first line by keyboard (Home in the focused output window).
    box = browser.find_element(By.ID, "output")
    box.send_keys(Keys.HOME)
    wait_until(lambda: page.rows()[:2] == [[1, "line 0"], [2, "line 1"]], "the first line shows", timeout=30)
    # And to the middle by scrolling.
    page.js("const b = document.getElementById('output'); b.scrollTop = b.scrollHeight / 2;")
    wait_until(lambda: any(t == "line 100000" for _, t in page.rows()), "the middle shows", timeout=30)
    assert all(t == f"line {n - 1}" for n, t in page.rows()), "each row shows its own line"
    assert len(page.rows()) < 3000
    page.screenshot("long-output-middle")
