// ldapjs in its default settings against a quarvel server with "ldapv3 on", for
// test_ldapv3_apps.py: binds and renames an entry with modifyDN given the new name as a
// full DN (ldapjs then sends the current parent as the new superior). Exits 0 when the
// rename succeeded.
//
// Usage: node ldapjs_modifydn.js URL BIND_DN PASSWORD DN NEW_DN
const ldap = require('ldapjs');

const [url, bindDn, password, dn, newDn] = process.argv.slice(2);
const client = ldap.createClient({ url, timeout: 10000, connectTimeout: 10000 });
client.on('error', (err) => { console.error('client error', err); process.exit(2); });
client.bind(bindDn, password, (err) => {
  if (err) { console.error('bind', err); process.exit(1); }
  client.modifyDN(dn, newDn, (err2) => {
    if (err2) { console.error('modifyDN', err2); process.exit(1); }
    client.unbind(() => process.exit(0));
  });
});
