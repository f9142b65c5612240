#!/usr/bin/perl
# Net::LDAP in its default settings (protocol version 3) against a quarvel server, for
# test_ldapv3.py: binds, reads the root entry, searches, modifies and tries to move an
# entry with moddn and newsuperior. Prints one "name<TAB>value" line per fact; the
# Python test compares them.
#
# Usage: ldapv3_netldap.pl HOST BIND_DN PASSWORD ENTRY_DN NEW_RDN NEW_SUPERIOR
use strict;
use warnings;
use Net::LDAP;

my ($host, $bind_dn, $password, $entry_dn, $new_rdn, $new_superior) = @ARGV;

sub fact { my ($name, $value) = @_; print "$name\t$value\n"; }

my $ldap = Net::LDAP->new($host, timeout => 10) or die "connect: $@\n";
my $mesg = $ldap->bind($bind_dn, password => $password);
fact("bind", $mesg->code);
fact("bind_error", $mesg->error) if $mesg->code;

my $dse = $ldap->root_dse();
if ($dse) {
  fact("naming_contexts", join(" ", $dse->get_value("namingContexts")));
  fact("versions", join(" ", $dse->get_value("supportedLDAPVersion")));
  fact("vendor", $dse->get_value("vendorName"));
  fact("supports_v3", $dse->supported_version(3) ? 1 : 0);
} else {
  fact("root_dse", "none");
}

$mesg = $ldap->search(base => $entry_dn, scope => "base", filter => "(objectclass=*)");
fact("search", $mesg->code);
fact("search_count", $mesg->count);
fact("search_cn", $mesg->count ? scalar($mesg->entry(0)->get_value("cn")) : "");

$mesg = $ldap->modify($entry_dn, replace => { description => "set by Net::LDAP" });
fact("modify", $mesg->code);
$mesg = $ldap->search(base => $entry_dn, scope => "base", filter => "(objectclass=*)",
                      attrs => ["description"]);
fact("description", $mesg->count ? scalar($mesg->entry(0)->get_value("description")) : "");

$mesg = $ldap->moddn($entry_dn, newrdn => $new_rdn, deleteoldrdn => 1,
                     newsuperior => $new_superior);
fact("moddn", $mesg->code);
fact("moddn_error", $mesg->error);

$ldap->unbind;
