"""pytest set-up of the end-to-end tests.

On start the test run moves itself into a private network namespace (see qharness), so
the servers it starts on port 389 are private to it. Fixtures:

- `quarvel_bin`: the program under test ($QUARVEL_BIN); the test is skipped when there is
  none, which only happens outside the CMake build.
- `instance_factory`: `make(conf, ldif=None, suffix=None, start=True, name=None)` makes an
  Instance (optionally importing LDIF first and starting it). Every instance still running
  at the end of the test is stopped with SIGINT, killed after a time limit, and the test
  fails when one had to be killed or reported a sanitizer error.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qharness  # noqa: E402


def pytest_configure(config):
    qharness.enter_private_netns(config)


@pytest.fixture
def quarvel_bin():
    path = qharness.find_quarvel_bin()
    if path is None:
        pytest.skip("no quarvel program (set QUARVEL_BIN)")
    if not path.exists():
        pytest.fail("QUARVEL_BIN %s does not exist" % path)
    return path


@pytest.fixture
def instance_factory(tmp_path, quarvel_bin):
    made = []

    def make(conf, ldif=None, suffix=None, start=True, name=None):
        inst = qharness.Instance(tmp_path, conf, quarvel_bin, name or "instance%d" % len(made))
        made.append(inst)
        if ldif is not None:
            inst.load_ldif(ldif, suffix)
        if start:
            inst.start()
        return inst

    yield make

    problems = []
    for inst in made:
        try:
            if inst.running:
                inst.stop(check=False)
            report = inst.sanitizer_report()
            if report:
                problems.append("%s: sanitizer report:\n%s" % (inst.folder, report))
        except qharness.ServerError as e:
            problems.append("%s: %s" % (inst.folder, e))
        finally:
            inst.kill()
        print("---- %s stderr (tail) ----\n%s" % (inst.folder.name, inst.stderr_tail()))
    if problems:
        pytest.fail("\n".join(problems))
