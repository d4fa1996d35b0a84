"""The console in a real browser: headless Chromium, driven through chromedriver, uses the
pages as a person does (clicks, a live update, a form), and every action is checked
against the agent (--status, /metrics) and the web server the request was for."""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import curl, wait_until, SETTLE_TIMEOUT  # noqa: E402
from test_check import start_tinyproxy, list_line, OWN_ADDRESS  # noqa: E402

try:
    import selenium  # noqa: F401
except ImportError:
    # Debian's python3-selenium, for a python3 of the same version that is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")

CHROMEDRIVER = "/usr/bin/chromedriver"
CONSOLE = "http://murkeler.internal"
# The proxy the console's check is followed on: it fetches from this address, so the
# agent's judging server tells its connections from everyone else's.
PROXY_ADDRESS = "127.0.0.3"
# A bound for one page load or one script call of the driver, not an expectation.
DRIVER_TIMEOUT = 60


class ConsoleBrowserTest(unittest.TestCase):
    def setUp(self):
        try:
            from selenium import webdriver  # noqa: F401
        except ImportError:
            self.fail("python3-selenium is missing; scripts/bootstrap --tests installs it")
        for program in (harness.CHROMIUM, CHROMEDRIVER):
            if not os.access(program, os.X_OK):
                self.fail(f"{program} is missing; scripts/bootstrap --tests installs it")
        self.workdir = tempfile.mkdtemp(prefix="console-browser-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.web = harness.WebServer(os.path.dirname(os.path.abspath(__file__)))
        self.addCleanup(self.web.close)

    def browser(self, agent):
        """Headless Chromium with the agent as its proxy and a profile of its own, quit with
        the test."""
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        profile = tempfile.mkdtemp(prefix="profile-", dir=self.workdir)
        # chromedriver dies with this process too, whatever ends it (setpriv keeps its PID).
        driver_path = os.path.join(self.workdir, "chromedriver")
        with open(driver_path, "w") as f:
            f.write(f'#!/bin/sh\nexec {" ".join(harness.bound_to_us([CHROMEDRIVER]))} "$@"\n')
        os.chmod(driver_path, stat.S_IRWXU)
        options = webdriver.ChromeOptions()
        options.binary_location = harness.CHROMIUM
        for flag in ["--headless=new", "--window-size=1280,900",
                     *harness.chromium_flags(agent.proxy, profile, ["127.0.0.1"])]:
            options.add_argument(flag)
        service = Service(driver_path, log_path=os.path.join(self.workdir, "chromedriver.log"),
                          env=harness.chromium_env(profile))
        driver = webdriver.Chrome(service=service, options=options)
        self.addCleanup(driver.quit)
        driver.set_page_load_timeout(DRIVER_TIMEOUT)
        driver.set_script_timeout(DRIVER_TIMEOUT)
        return driver

    def click(self, driver, selector, what):
        """Clicks the element once it is there: the live update replaces the page's live part
        every two seconds, so an element found a moment ago may be gone."""
        from selenium.common.exceptions import StaleElementReferenceException, NoSuchElementException
        from selenium.webdriver.common.by import By

        def clicked():
            try:
                driver.find_element(By.CSS_SELECTOR, selector).click()
                return True
            except (StaleElementReferenceException, NoSuchElementException):
                return False

        wait_until(clicked, SETTLE_TIMEOUT, lambda: f"{what} to click:\n{driver.page_source[-2000:]}", interval=0.2)

    def text_of(self, driver, selector):
        from selenium.common.exceptions import StaleElementReferenceException, NoSuchElementException
        from selenium.webdriver.common.by import By
        try:
            return driver.find_element(By.CSS_SELECTOR, selector).text
        except (StaleElementReferenceException, NoSuchElementException):
            return ""

    def status(self, agent):
        done = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--status"]), capture_output=True, timeout=30,
                              env={**os.environ, "MURKELER_HOME": agent.workdir, "XDG_CONFIG_HOME": agent.workdir,
                                   "XDG_DATA_HOME": agent.workdir})
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode()

    def surf_mode(self, agent):
        m = re.search(r"(?m)^Surf mode: (.*)$", self.status(agent))
        return m and m.group(1)

    def metric(self, agent, sample):
        done = curl(agent.proxy, f"{CONSOLE}/metrics")
        m = re.search(rf"(?m)^{re.escape(sample)} (\d+)$", done.stdout.decode())
        return m and int(m.group(1))

    def proxy_rows(self, driver):
        """The proxies table as the page shows it now, each row by its column captions; read
        in one script call, so a live update cannot replace the table halfway."""
        return driver.execute_script(
            "var heads = Array.from(document.querySelectorAll('#live thead th'), function (h) { return h.textContent; });"
            "return Array.from(document.querySelectorAll('#live tbody tr'), function (r) {"
            "  var row = {}; Array.from(r.cells).forEach(function (c, i) { row[heads[i]] = c.textContent; });"
            "  return row; });")

    def test_a_person_checks_the_proxies_and_follows_the_check_to_its_verdict(self):
        workdir = tempfile.mkdtemp(prefix="tinyproxy-", dir=self.workdir)
        os.chmod(self.workdir, 0o755)
        os.chmod(workdir, 0o755)
        proxy = start_tinyproxy(workdir, via=False, address=PROXY_ADDRESS)
        self.addCleanup(proxy.stop)
        # The list's verdict from earlier says "No": only a new check can make it "Yes".
        rows = list_line(PROXY_ADDRESS, proxy.port, "2020-01-01 00:00:00", "No", "-", "00:00:09") + "\r\n"
        agent = harness.started_agent(
            self, settings={"state_ipp": 0, "usefixedip": 1, "fixedip": OWN_ADDRESS}, files={"plist.dat": rows},
            # The judging server on a port the system picks; a check is cut only long after
            # every wait below has given up.
            args=["--check-port", "0", "--check-timeout", "240"])
        driver = self.browser(agent)
        from selenium.webdriver.common.by import By

        def row():
            found = [r for r in self.proxy_rows(driver) if r.get("Port") == str(proxy.port)]
            return found[0] if len(found) == 1 else {}

        def judged_from_the_proxy():
            return f"check: Client connecting: {PROXY_ADDRESS}" in agent.log()

        driver.get(f"{CONSOLE}/proxies")
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Proxies")
        self.assertEqual((row()["Working"], row()["Check"]), ("No", ""), self.proxy_rows(driver))
        self.assertIn("Checks running: 0", self.text_of(driver, "#live p"))
        self.assertIn("Proxy list: 1 proxy, 0 working", self.status(agent))
        self.assertEqual(self.metric(agent, "murkeler_checks_running"), 0)

        # The proxy is held (stopped, its port still taking connections), so the check
        # stays under way until the test lets it go on.
        os.kill(proxy.process.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, proxy.process.pid, signal.SIGCONT)
        self.click(driver, 'form[action="/check"] button', '"Check all proxies"')

        # The page follows the running check by itself, and the agent says the same.
        def shown_running():
            return (row().get("Check") == "running" and "Checks running: 1" in self.text_of(driver, "#live p")
                    and "CHECKING is under progress" in self.text_of(driver, "#live p.note"))

        wait_until(shown_running, SETTLE_TIMEOUT,
                   lambda: "the page to show the check running:\n" + driver.page_source[-3000:] + agent.log_tail())
        self.assertRegex(driver.current_url, r"/proxies\?after=\d+$")
        wait_until(lambda: "Last change: check started: 1 proxy" in driver.page_source, SETTLE_TIMEOUT,
                   lambda: "the page to say the check started:\n" + driver.page_source[-3000:])
        self.assertEqual(self.metric(agent, "murkeler_checks_running"), 1)
        self.assertEqual(self.metric(agent, 'murkeler_checks_done_total{result="working"}'), 0)
        self.assertEqual(row()["Working"], "No", "a verdict before the proxy answered")
        self.assertFalse(judged_from_the_proxy(), "the held proxy reached the judging server")

        # Let go, the proxy fetches the test page; the page shows the new verdict and the
        # checker idle, without a reload by the test.
        os.kill(proxy.process.pid, signal.SIGCONT)

        def shown_done():
            now = row()
            return (now.get("Check") == "" and now.get("Working") == "Yes" and "Checks running: 0"
                    in self.text_of(driver, "#live p") and "IDLE. No tests running" in self.text_of(driver, "#live p.note")
                    and now)

        now = wait_until(shown_done, SETTLE_TIMEOUT,
                         lambda: "the page to show the verdict:\n" + driver.page_source[-3000:] + agent.log_tail())
        self.assertEqual(now["Anonymous"], "YES", now)
        self.assertRegex(now["Last test"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertNotEqual(now["Last test"], "2020-01-01 00:00:00")
        # The agent: one check done and working, none running, the list's verdict changed.
        self.assertEqual(self.metric(agent, 'murkeler_checks_done_total{result="working"}'), 1)
        self.assertEqual(self.metric(agent, 'murkeler_checks_done_total{result="failed"}'), 0)
        self.assertEqual(self.metric(agent, "murkeler_checks_running"), 0)
        self.assertIn("Proxy list: 1 proxy, 1 working", self.status(agent))
        # The verdict came from the proxy's own fetch: the judging server saw it come from the
        # proxy's address and found no trace of ours in it.
        self.assertTrue(judged_from_the_proxy(), agent.log_tail())
        self.assertIn(f"check: {PROXY_ADDRESS}:{proxy.port} is elite", agent.log())
        agent.assert_clean_exit()

    def test_a_person_answers_a_question_switches_the_mode_and_filters_the_requests(self):
        # Murkel Mode without a proxy: the first request asks whether it may go directly.
        agent = harness.started_agent(self, settings={"state_ipp": 0, "httpproxy_typ": 1},
                                      args=["--questions", "ask", "--question-timeout", "120"])
        driver = self.browser(agent)
        from selenium.webdriver.common.by import By

        # The status page, by the reserved name through the agent as the browser's proxy.
        driver.get(f"{CONSOLE}/")
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Status")
        self.assertIn("Murkel Mode", self.text_of(driver, "p.mode"))

        # A request waits for its question; the open page shows it by its live update alone.
        request = harness.BackgroundStatus(self, agent.proxy, f"http://127.0.0.1:{self.web.port}/harness.py")
        self.click(driver, 'form.question button[value="once"]', '"This request only"')
        done = request.wait(SETTLE_TIMEOUT)
        self.assertIsNotNone(done, "the request to end:\n" + agent.log_tail())
        self.assertEqual(done.stdout, b"200", done)
        self.assertEqual([r.path for r in self.web.requests()], ["/harness.py"])
        self.assertEqual(self.surf_mode(agent), "Murkel Mode", "a Yes for this request only keeps the mode")
        wait_until(lambda: self.metric(agent, 'murkeler_question_answers_total{answer="this_request"}') == 1,
                   SETTLE_TIMEOUT, "the answer in the metrics")

        # One click on the page changes the mode.
        self.click(driver, 'form.modes button[value="direct"]', "the Direct Net button")
        wait_until(lambda: self.surf_mode(agent) == "Direct Net", SETTLE_TIMEOUT,
                   lambda: "--status to say Direct Net:\n" + self.status(agent))
        wait_until(lambda: "Direct Net" in self.text_of(driver, "p.mode"), SETTLE_TIMEOUT,
                   lambda: "the page to show Direct Net:\n" + driver.page_source[-2000:])
        done = curl(agent.proxy, "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                    f"http://127.0.0.1:{self.web.port}/sandbox.py")
        self.assertEqual(done.stdout, b"200", done.stderr)

        # The requests page by its link; the filter keeps the lines that contain its text.
        self.click(driver, 'a[href="/requests"]', "the Requests link")
        wait_until(lambda: "/sandbox.py" in self.text_of(driver, "pre.log")
                   and "/harness.py" in self.text_of(driver, "pre.log"), SETTLE_TIMEOUT,
                   lambda: "both requests in the log:\n" + driver.page_source[-2000:])
        field = driver.find_element(By.CSS_SELECTOR, 'form.filter input[name="q"]')
        field.send_keys("sandbox.py")
        field.submit()
        wait_until(lambda: driver.current_url.endswith("/requests?q=sandbox.py"), SETTLE_TIMEOUT,
                   lambda: f"the filtered page, not {driver.current_url}")
        shown = self.text_of(driver, "pre.log").splitlines()
        self.assertTrue(shown, driver.page_source[-2000:])
        self.assertTrue(all("sandbox.py" in line for line in shown), shown)
        self.assertRegex(self.text_of(driver, "#live p"), r"^\d+ of the last \d+ requests")
        # The browser's own requests went to the console only: the web server saw the two.
        self.assertEqual([r.path for r in self.web.requests()], ["/harness.py", "/sandbox.py"])
        agent.assert_clean_exit()


if __name__ == "__main__":
    harness.main()
