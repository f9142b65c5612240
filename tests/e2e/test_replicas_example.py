"""End-to-end test of examples/replicas/: up.sh and down.sh for real (one replica, a
few entries), in a mount namespace of the test's own, so that the named network
namespaces they make (/run/netns) exist only there.

Covered: up.sh refuses a ROOT it did not make and leaves it as it was; it brings up
the master, a replica, the feeder and HAProxy, whose health check (the feeder's status
file and an LDAP bind) puts the replica in the pool; the manager's credentials bind
through HAProxy on the replica, whose answer to an update is the referral to the
master; down.sh removes only the namespaces up.sh made, and refuses a ROOT that up.sh
did not make.
"""

import shutil
import subprocess
import sys

import pytest

import qharness

EXAMPLE = qharness.SOURCE_DIR / "examples" / "replicas"

if shutil.which("haproxy") is None or shutil.which("unshare") is None:
    pytest.skip("HAProxy or unshare is not installed", allow_module_level=True)

CLIENT = r'''
import socket, sys, time
sys.path.insert(0, sys.argv[1])
import ber
def in_pool():
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[2])
    s.sendall(b"show stat\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return any(l.startswith(b"ldap,r1,") and b",UP," in l for l in data.splitlines())
deadline = time.monotonic() + 60
while not in_pool():
    assert time.monotonic() < deadline, "r1 never entered the pool"
    time.sleep(0.1)
time.sleep(0.6)  # HAProxy's own view settles (one check interval)
with ber.RawClient("10.78.0.11", 389, 10) as c:
    print("replica bind", c.bind("cn=manager,o=bench", "secret").code)
with ber.RawClient("10.78.0.10", 389, 10) as c:
    print("lb bind", c.bind("cn=manager,o=bench", "secret").code)
    r = c.request(ber.add_request(c.msgid(), "cn=new,o=bench",
                                  [("objectclass", ["person"]), ("cn", ["new"]), ("sn", ["n"])]))
    print("lb add", r.code, r.text.decode().strip())
'''


def test_up_and_down_keep_to_what_they_made(tmp_path, quarvel_bin):
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "keep.txt").write_text("mine")
    root = tmp_path / "root"
    (tmp_path / "client.py").write_text(CLIENT)
    script = r'''
set -u
mkdir -p /run/netns && mount -t tmpfs none /run/netns
up={ex}/up.sh; down={ex}/down.sh
export BUILD={build} REPLICAS=1 ENTRIES=20
$up {foreign} >/dev/null 2>{tmp}/refused.txt; echo "foreign up $?"
ip netns add qv-other
$up {root} >{tmp}/up.txt 2>&1; echo "up $?"
ip netns exec qv-net {py} {tmp}/client.py {e2e} {root}/haproxy.sock
$down {root} >/dev/null 2>&1; echo "down $?"
echo "namespaces: $(ip netns list | awk '{{print $1}}' | tr '\n' ' ')"
$down {foreign} >/dev/null 2>&1; echo "foreign down $?"
ip netns del qv-other
'''.format(ex=EXAMPLE, build=qharness.Path(quarvel_bin).parent, foreign=foreign, root=root,
           tmp=tmp_path, py=sys.executable, e2e=qharness.SOURCE_DIR / "tests" / "e2e")
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", script],
                          capture_output=True, text=True, timeout=240)
    out = done.stdout
    detail = out + done.stderr + "\n" + "".join(
        p.read_text(errors="replace") for p in [tmp_path / "up.txt", root / "master/feeder.txt"]
        if p.exists())
    assert "foreign up 1" in out, detail
    assert "not made by up.sh" in (tmp_path / "refused.txt").read_text()
    assert (foreign / "keep.txt").read_text() == "mine"
    assert "up 0" in out, detail
    assert "replica bind 0" in out and "lb bind 0" in out, detail
    assert "lb add 9 Referral:\nldap://10.78.0.1/\n" in out, detail
    assert "down 0" in out and "namespaces: qv-other \n" in out, detail
    assert "foreign down 1" in out, detail
