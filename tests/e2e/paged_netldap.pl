#!/usr/bin/perl
# Net::LDAP in its default settings (protocol version 3) against a quarvel server, for
# test_paged.py: binds, pages through a subtree with Net::LDAP::Control::Paged (marked
# critical), then reads one page sorted by cn descending (Net::LDAP::Control::Sort).
# Prints one "name<TAB>value" line per fact.
#
# Usage: paged_netldap.pl HOST BIND_DN PASSWORD BASE PAGE_SIZE
use strict;
use warnings;
use Net::LDAP;
use Net::LDAP::Control::Paged;
use Net::LDAP::Control::Sort;
use Net::LDAP::Constant qw(LDAP_CONTROL_PAGED LDAP_CONTROL_SORTRESULT);

my ($host, $bind_dn, $password, $base, $size) = @ARGV;

sub fact { my ($name, $value) = @_; print "$name\t$value\n"; }

my $ldap = Net::LDAP->new($host, timeout => 20) or die "connect: $@\n";
my $mesg = $ldap->bind($bind_dn, password => $password);
die "bind: " . $mesg->error . "\n" if $mesg->code;

my $page = Net::LDAP::Control::Paged->new(size => $size, critical => 1);
my ($entries, $pages, %seen, $code) = (0, 0);
while (1) {
  $mesg = $ldap->search(base => $base, filter => "(objectclass=person)", attrs => ["cn"],
                        control => [$page]);
  $code = $mesg->code;
  last if $code;
  $pages++;
  for my $e ($mesg->entries) { $entries++; $seen{lc $e->dn} = 1; }
  my ($resp) = $mesg->control(LDAP_CONTROL_PAGED) or last;
  my $cookie = $resp->cookie;
  last unless defined $cookie && length $cookie;
  $page->cookie($cookie);
}
fact("code", $code);
fact("entries", $entries);
fact("unique", scalar keys %seen);
fact("pages", $pages);

my $sort = Net::LDAP::Control::Sort->new(order => "-cn");
$page = Net::LDAP::Control::Paged->new(size => 3);
$mesg = $ldap->search(base => $base, filter => "(objectclass=person)", attrs => ["cn"],
                      control => [$sort, $page]);
my ($sort_resp) = $mesg->control(LDAP_CONTROL_SORTRESULT);
fact("sort_code", $mesg->code);
fact("sort_result", $sort_resp ? $sort_resp->result : "none");
fact("sorted_first", $mesg->count ? scalar($mesg->entry(0)->get_value("cn")) : "");
$ldap->unbind;
