#!/usr/bin/perl
# Net::LDAP in its default settings against a quarvel server with "ldapv3 on", for
# test_ldapv3_apps.py: reads the schema (schema()), and changes the bound user's
# password with the password modify extension (Net::LDAP::Extension::SetPassword), then
# binds with the new one and puts the old one back. Prints one "name<TAB>value" line per
# fact; the Python test compares them.
#
# Usage: ldapv3_apps_netldap.pl HOST BIND_DN PASSWORD
use strict;
use warnings;
use Net::LDAP;
use Net::LDAP::Extension::SetPassword;

my ($host, $bind_dn, $password) = @ARGV;

sub fact { my ($name, $value) = @_; print "$name\t$value\n"; }

my $ldap = Net::LDAP->new($host, timeout => 10) or die "connect: $@\n";
my $mesg = $ldap->bind($bind_dn, password => $password);
fact("bind", $mesg->code);

my $schema = $ldap->schema();
fact("schema", $schema ? 1 : 0);
if ($schema) {
  my $person = $schema->objectclass("person");
  fact("person_oid", $person ? $person->{oid} : "");
  fact("person_must", join(" ", sort map { lc $_->{name} } $schema->must("person")));
  my $cn = $schema->attribute("cn");
  fact("cn_syntax", $cn ? $cn->{syntax} : "");
}

$mesg = $ldap->set_password(oldpasswd => $password, newpasswd => "$password-perl");
fact("setpassword", $mesg->code);
$ldap->unbind;

my $again = Net::LDAP->new($host, timeout => 10) or die "connect: $@\n";
$mesg = $again->bind($bind_dn, password => "$password-perl");
fact("rebind", $mesg->code);
$mesg = $again->set_password(newpasswd => $password);
fact("restore", $mesg->code);
$again->unbind;
