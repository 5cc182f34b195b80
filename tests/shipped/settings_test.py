"""What an operator is told about the settings, through the installed
programs of the staging root (install_stage.cmake): `Reports`, `quorlin` and
`tamsek` run as a site runs them, without a display.

- a mistake in quorlin.conf's [queue] (a misspelt key, a wrongly-cased
  section, a key cut short) stops `Reports` and `quorlin serve` at once with
  the line, the closest known name and exit 78; `quorlin check` says the same;
- other unknown names are warnings: the server starts and serves;
- each REPORTS.DAT problem is told at start with the file and the line, and
  what happens at request time stays as it was (a report limit of letters
  still ends the run with "ERROR: Division by zero" at the first request);
- unknown arguments are refused with the usage (exit 2); --help (exit 0)
  and --version (the project's version) on all three programs.

Each case has a program folder of its own; every process is the leader of
its own group and is ended with it. Waits only guard against hangs: a
server's start lines are waited for, never timed.

  settings_test.py PREFIX VERSION   (the installed /usr inside the staging root)
"""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from staged import end_group, library_folder

PREFIX = os.path.abspath(sys.argv[1])
VERSION = sys.argv[2]
del sys.argv[1:3]
QUORLIN = os.path.join(PREFIX, "bin", "quorlin")
TAMSEK = os.path.join(PREFIX, "bin", "tamsek")
REPORTS = os.path.join(PREFIX, "libexec", "quorlin", "Reports")

HANG = 120  # seconds: only a hang waits this long
ROOT = tempfile.mkdtemp(prefix="quorlin-settings-")
PROCESSES = []
CRLF = "\r\n"
DEFAULT_REPORT_FOLDER = "/var/www/html/reports"


def environment(folder):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["LD_LIBRARY_PATH"] = library_folder(PREFIX)
    env["QUORLIN_CONFIG_HOME"] = os.path.join(folder, "config")
    return env


def spawn(argv, env, out=subprocess.PIPE, err=subprocess.PIPE, cwd=None):
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, text=True,
                         errors="replace", start_new_session=True)
    PROCESSES.append(p)
    return p


def run(argv, env):
    p = spawn(argv, env)
    try:
        out, err = p.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        end_group(p)
        raise AssertionError("%s did not end within %d seconds" % (" ".join(argv), HANG))
    return p.returncode, out, err



def tearDownModule():
    for p in PROCESSES:
        end_group(p)
    shutil.rmtree(ROOT, ignore_errors=True)


# The server's event lines ("start version=…", "request number=…"), which
# name the folder and so may hold a file's name too.
EVENT = re.compile(r"[a-z-]+ [a-z_]+=")


def told(err, prefix):
    """The lines about the settings a program wrote, in order: those about
    the two files and the run's end; Qt's and the log's other lines aside."""
    return [line for line in err.splitlines()
            if line.startswith(prefix) and not EVENT.match(line[len(prefix):])
            and any(w in line for w in ("quorlin.conf", "REPORTS.DAT", "REPORT.DAT", "ERROR: "))]


class Folder:
    """A program folder made by the installed `quorlin setup`, its report
    folder inside, then given the files of the case."""

    def __init__(self, name, conf=None, reports_dat=None):
        self.path = os.path.join(ROOT, name)
        os.makedirs(self.path)
        self.env = environment(self.path)
        self.reports = os.path.join(self.path, "reports")
        code, out, err = run([QUORLIN, "setup", self.path, "--report-dir", self.reports], self.env)
        assert code == 0, out + err
        self.conf = os.path.join(self.path, "quorlin.conf")
        self.dat = os.path.join(self.path, "REPORTS.DAT")
        if conf is not None:
            with open(self.conf, "w") as f:
                f.write(conf)
        if reports_dat is not None:
            os.remove(self.dat)
            if reports_dat != "missing":
                with open(self.dat, "w", newline="") as f:
                    f.write(reports_dat.replace("{reports}", self.reports))
        self.log = os.path.join(self.path, "server.log")

    def start(self, *as_user):
        """Reports on the folder, working in it as the service does;
        `as_user` goes before it (setpriv ...)."""
        with open(self.log, "w") as out:
            return spawn([*as_user, REPORTS, "--folder", self.path], self.env, out, out, cwd=self.path)

    def told(self):
        with open(self.log, errors="replace") as f:
            return told(f.read(), "Reports: ")

    def wait_until_told(self, server, count):
        deadline = time.monotonic() + HANG
        while len(self.told()) < count:
            if server.poll() is not None:
                raise AssertionError("Reports ended (%s): %s" % (server.returncode, open(self.log).read()))
            if time.monotonic() > deadline:
                raise AssertionError("gave up waiting for %d lines: %s" % (count, open(self.log).read()))
            time.sleep(0.05)

    def stop(self, server):
        server.terminate()
        return server.wait(HANG)

    def make_report(self, wait_seconds=HANG):
        """MakeReport of the test report through the installed tamsek."""
        return spawn([TAMSEK, "make-report", "--wait-seconds", str(wait_seconds),
                      os.path.join(self.path, "Reportqueue.mdb"), os.path.join(self.path, "Reportqueuearchive.mdb"),
                      "rptTest", "qryTest", "Select * from tblTest", "RTF"], self.env)


def dat(limit="200", folder='"{reports}"', rest=('1', '"|"', '0', '0')):
    return CRLF.join([limit, folder, *rest]) + CRLF


class QueueMistakesStopTheStart(unittest.TestCase):
    """quorlin.conf mistakes in or meant for [queue]: with any of them the
    server once served the folder's own queue file without a word."""

    CASES = [
        ("uri", "[queue]\nuri=/srv/other/Reportqueue.mdb\n",
         ["line 2: unknown key 'uri' in [queue]; did you mean 'url'?"]),
        ("cased", "[limits]\nseconds=60\n[Queue]\nURL=/srv/other/Reportqueue.mdb\n",
         ["line 3: unknown section [Queue]; did you mean [queue]? Nothing in it is read."]),
        ("retry", "[queue]\nretry=5\n[bogus]\n",
         ["line 2: unknown key 'retry' in [queue]; did you mean 'retry_seconds'?",
          "line 3: unknown section [bogus]: nothing in it is read."]),
        ("outside", "url=/srv/other/Reportqueue.mdb\n[queue]\n",
         ["line 1: unknown key 'url' outside any section; did you mean [queue] url?"]),
    ]

    def test_reports_serve_and_check_refuse(self):
        for name, conf, lines in self.CASES:
            with self.subTest(name):
                folder = Folder("queue-" + name, conf)
                expected = [folder.conf + " " + line for line in lines]
                refusal = ("not started: a mistake in [queue] of %s (above) could have it serve another queue "
                           "than the one meant; correct it and start again." % folder.conf)
                code, out, err = run([REPORTS, "--folder", folder.path], folder.env)
                self.assertEqual(code, 78, err)
                self.assertEqual(told(err, "Reports: "), ["Reports: " + e for e in expected + [refusal]], err)
                code, out, err = run([QUORLIN, "serve", "--folder", folder.path], folder.env)
                self.assertEqual(code, 78, err)
                self.assertEqual(told(err, "quorlin serve: "),
                                 ["quorlin serve: " + e for e in expected + [refusal]], err)
                code, out, err = run([QUORLIN, "check", "--folder", folder.path], folder.env)
                self.assertEqual(code, 78, err)
                self.assertEqual(err.splitlines(), ["quorlin: " + e for e in expected] +
                                 ["quorlin: Reports and quorlin serve would say: " + refusal])


class OtherMistakesAreToldAndTheServerServes(unittest.TestCase):

    def test_unknown_names_outside_queue_warn(self):
        folder = Folder("warn", "[limits]\nsecnods=60\n[bogus]\nx=1\n")
        expected = ["Reports: %s line 2: unknown key 'secnods' in [limits]; did you mean 'seconds'?" % folder.conf,
                    "Reports: %s line 3: unknown section [bogus]: nothing in it is read." % folder.conf]
        server = folder.start()
        request = folder.make_report()
        out, err = request.communicate(timeout=HANG)
        self.assertEqual((request.returncode, out.strip()), (0, "Report1.RTF"), err)
        self.assertEqual(folder.stop(server), 0)
        self.assertEqual(folder.told(), expected, "told when the run starts")
        code, out, err = run([QUORLIN, "check", "--folder", folder.path], folder.env)
        self.assertEqual((code, err.splitlines()), (1, [e.replace("Reports: ", "quorlin: ", 1) for e in expected]))

    def test_clean_folder_tells_nothing(self):
        folder = Folder("clean", "[queue]\nretry_seconds=10\n")
        code, out, err = run([QUORLIN, "check", "--folder", folder.path], folder.env)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("no problems in %s and %s" % (folder.conf, folder.dat), out)


class ReportsDatProblemsAreToldAtStart(unittest.TestCase):
    """Each REPORTS.DAT problem: the lines at start, then, where the load
    described a message of its own, that message, unchanged."""

    def cases(self):
        missing_default = [] if os.path.isdir(DEFAULT_REPORT_FOLDER) else [
            "{dat}: the report folder '%s' does not exist: no report can be written." % DEFAULT_REPORT_FOLDER]
        return [
            ("missing", "missing",
             ["{dat} does not exist: the six defaults are in force, and reports go to %s." % DEFAULT_REPORT_FOLDER]
             + missing_default),
            ("folder", dat(folder='"/nonexistent/reports"'),
             ["{dat} line 2: the report folder '/nonexistent/reports' does not exist: no report can be written."]),
            ("not-a-folder", dat(folder='"{reports}/../REPORTS.DAT"'),
             ["{dat} line 2: the report folder '{reports}/../REPORTS.DAT' is not a folder: no report can be "
              "written."]),
            ("relative", dat(folder='"reports"'),
             ["{dat} line 2: the report folder 'reports' is relative: it is taken from the working directory "
              "({cwd}), not from the program folder."]),
            ("short", CRLF.join(["200", '"{reports}"', "1"]) + CRLF,
             ["{dat} line 4: the file ends before the query delimiter (value 4 of 6): it and the values after "
              "it are not read.", "Error opening REPORT.DAT file: Input past end of file"]),
            ("overflow", dat(rest=("1", '"|"', "32768", "0")),
             ["{dat} line 5: the start-up mode '32768' is outside -32768 to 32767: the settings stop loading "
              "here, and it and the values after it are not read.", "Error opening REPORT.DAT file: Overflow"]),
            ("letters", dat(rest=("x", '"||"', "0", "0")),
             ["{dat} line 3: the PDF printer driver 'x' is not a number; it reads as 0.",
              "{dat} line 4: the query delimiter '||' is not one character."]),
        ]

    def test_each_problem_with_its_line(self):
        for name, content, lines in self.cases():
            with self.subTest(name):
                folder = Folder("dat-" + name, None, content)
                expected = ["Reports: " + line.format(dat=folder.dat, reports=folder.reports, cwd=folder.path)
                            for line in lines]
                server = folder.start()
                folder.wait_until_told(server, len(expected))
                self.assertEqual(folder.stop(server), 0)
                self.assertEqual(folder.told(), expected)

    def test_report_folder_the_server_cannot_write(self):
        """As under the service's read-only /var/www: the folder is there,
        but not for this program's user."""
        folder = Folder("dat-unwritable")
        as_user, uid = [], os.geteuid()
        if uid == 0:
            # Root writes anywhere: the server runs as nobody, as the
            # service runs as a user of its own, on a folder open to it.
            uid = pwd.getpwnam("nobody").pw_uid
            as_user = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % pwd.getpwuid(uid).pw_gid, "--clear-groups"]
            os.chmod(ROOT, 0o755)
            for top, dirs, files in os.walk(folder.path):
                os.chmod(top, 0o777)
                for f in files:
                    os.chmod(os.path.join(top, f), 0o666)
        os.chmod(folder.reports, 0o555)
        # The system's reason in the language of the locale.
        expected = re.escape("Reports: %s line 2: the report folder '%s' is not writable by this program's user "
                             "(%s): " % (folder.dat, folder.reports, pwd.getpwuid(uid).pw_name)) + \
            "[^;]+" + re.escape("; no report can be written.")
        server = folder.start(*as_user)
        folder.wait_until_told(server, 1)
        self.assertEqual(folder.stop(server), 0)
        told_lines = folder.told()
        self.assertEqual(len(told_lines), 1, told_lines)
        self.assertRegex(told_lines[0], "^" + expected + "$")

    def test_limit_of_letters_is_told_and_the_request_still_ends_the_run(self):
        folder = Folder("dat-limit", "[queue]\nretry_seconds=0\n", dat(limit="abc"))
        expected = ["Reports: %s line 1: the report limit 'abc' is not a number; it reads as 0." % folder.dat,
                    "Reports: %s line 1: a report limit of 0 names no report file: the first request will end the "
                    "run with 'ERROR: Division by zero'." % folder.dat]
        server = folder.start()
        folder.wait_until_told(server, 2)
        self.assertEqual(folder.told(), expected, "told at start, before any request")
        request = folder.make_report()
        folder.wait_until_told(server, 3)
        self.assertEqual(folder.stop(server), 0)
        end_group(request)
        self.assertEqual(folder.told(), expected + ["Reports: ERROR: Division by zero"])


class Arguments(unittest.TestCase):
    """The three programs' command lines."""

    def test_unknown_help_and_version(self):
        env = environment(ROOT)
        cases = [
            ([REPORTS, "--foldr", "/x"], 2, "", "Reports: Unknown option 'foldr'.", "--folder <DIR>"),
            ([REPORTS, "--folder", ROOT, "stray"], 2, "", "Reports: unexpected argument 'stray'", "--folder <DIR>"),
            ([REPORTS, "--help"], 0, "--folder <DIR>", None, None),
            ([REPORTS, "--version"], 0, "Reports %s\n" % VERSION, None, None),
            ([QUORLIN, "serve", "--foldr", "/x"], 2, "", "quorlin: serve: unexpected argument '--foldr'",
             "quorlin serve [--folder DIR]"),
            ([QUORLIN, "setup", ROOT, "--foldr", "/x"], 2, "", "quorlin: setup: unexpected argument '--foldr'",
             "quorlin setup DIR [--force]"),
            ([QUORLIN, "check", "--folder"], 2, "", "quorlin: --folder needs a folder", "quorlin check"),
            ([QUORLIN, "--foldr"], 2, "", "quorlin: unknown command '--foldr'", "quorlin serve"),
            ([QUORLIN, "--help"], 0, "quorlin check [--folder DIR]", None, None),
            ([QUORLIN, "serve", "--help"], 0, "quorlin serve [--folder DIR]", None, None),
            ([QUORLIN, "--version"], 0, "quorlin %s\n" % VERSION, None, None),
            ([TAMSEK, "archive", "--foldr", "/x"], 2, "", "tamsek: unknown option '--foldr'", "tamsek archive"),
            ([TAMSEK, "--foldr"], 2, "", "tamsek: unknown command '--foldr'", "tamsek archive"),
            ([TAMSEK, "--help"], 0, "tamsek make-report", None, None),
            ([TAMSEK, "--version"], 0, "tamsek %s\n" % VERSION, None, None),
        ]
        for argv, code, out_has, first_err, usage_has in cases:
            with self.subTest(" ".join(os.path.basename(a) for a in argv)):
                got_code, out, err = run(argv, env)
                self.assertEqual(got_code, code, out + err)
                if code == 0:
                    self.assertIn(out_has, out)
                    self.assertNotIn("Usage", err)
                else:
                    self.assertEqual(out, "")
                    lines = [l for l in err.splitlines() if not l.startswith("QStandardPaths:")]
                    self.assertEqual(lines[0], first_err)
                    self.assertIn(usage_has, err)


if __name__ == "__main__":
    unittest.main()
