#!/usr/bin/env python3
"""Writes sample.ldif, the example instance's data: the organisation, two
organisational units, 300 people and a few groups. Deterministic, so the committed
file can be made again. Every person's password is "password" followed by the
number in its uid (user0042 has password0042), stored as {SSHA512}."""
import base64
import hashlib
import random

FIRST = ["Anna", "Bruno", "Carla", "David", "Elena", "Felix", "Greta", "Hugo", "Ines",
         "Jonas", "Klara", "Lukas", "Mira", "Noah", "Olga", "Paul", "Rosa", "Simon",
         "Tara", "Viktor"]
LAST = ["Smith", "Meyer", "Novak", "Rossi", "Kowalski", "Dubois", "Jensen", "Silva",
        "Horvat", "Berg", "Keller", "Moreau", "Lindqvist", "Costa", "Fischer"]


def ssha512(password, rng):
    salt = bytes(rng.getrandbits(8) for _ in range(16))
    digest = hashlib.sha512(password.encode() + salt).digest()
    return "{SSHA512}" + base64.b64encode(digest + salt).decode()


def main():
    rng = random.Random(1997)
    out = ["version: 1", "",
           "dn: o=example", "objectclass: top", "objectclass: organization", "o: example",
           "description: The example organisation of quarvel", "",
           "dn: ou=people, o=example", "objectclass: top", "objectclass: organizationalunit",
           "ou: people", "",
           "dn: ou=groups, o=example", "objectclass: top", "objectclass: organizationalunit",
           "ou: groups", ""]
    people = []
    for i in range(1, 301):
        first, last = rng.choice(FIRST), rng.choice(LAST)
        uid = "user%04d" % i
        dn = "uid=%s, ou=people, o=example" % uid
        people.append(dn)
        out += ["dn: " + dn, "objectclass: top", "objectclass: person",
                "cn: %s %s" % (first, last), "sn: " + last, "uid: " + uid,
                "mail: %s.%s%d@example.org" % (first.lower(), last.lower(), i),
                "telephonenumber: +1 555 %03d %04d" % (i // 100, rng.randrange(10000)),
                "description: Person number %d of the example directory" % i,
                "userpassword: " + ssha512("password%04d" % i, rng), ""]
    for g, name in enumerate(["admins", "staff", "readers"]):
        out += ["dn: cn=%s, ou=groups, o=example" % name, "objectclass: top",
                "objectclass: groupofnames", "cn: " + name]
        out += ["member: " + dn for dn in people[g * 10:g * 10 + 5 + g * 5]]
        out.append("")
    with open("sample.ldif", "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
