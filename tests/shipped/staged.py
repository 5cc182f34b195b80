"""What the suites over the staged install share: where the loader finds the
installed library, and how a program a test started is ended with its group."""

import glob
import os
import signal
import subprocess


def library_folder(prefix):
    """The folder of the installed libtamsek under PREFIX/lib, whichever
    layout the install has (lib/ or lib/<multiarch>/): the loader's cache,
    which `cmake --install` renews, is the machine's, and a staging root is
    not in it."""
    return os.path.dirname(glob.glob(os.path.join(prefix, "lib", "**", "libtamsek.so.1"), recursive=True)[0])


def end_group(p):
    """Kills the process group p leads. Only a leader not yet reaped: its
    group id is then surely still the test's."""
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
