// Node's ldapjs in its default settings against a quarvel server, for test_paged.py:
// binds and searches a subtree with `paged: true` (its pager follows the cookies),
// printing one "name<TAB>value" line per fact.
//
// Usage: node paged_ldapjs.js URL BIND_DN PASSWORD BASE PAGE_SIZE  (NODE_PATH: ldapjs)
const ldap = require('ldapjs');

const [url, bindDn, password, base, size] = process.argv.slice(2);
const client = ldap.createClient({url, timeout: 20000, connectTimeout: 10000});
client.on('error', (err) => { console.error('client error', err); process.exit(1); });

function fail(err) { console.error(err); process.exit(1); }

client.bind(bindDn, password, (err) => {
  if (err) fail(err);
  const opts = {scope: 'sub', filter: '(objectclass=person)', attributes: ['cn'],
                paged: {pageSize: Number(size)}};
  client.search(base, opts, (err, res) => {
    if (err) fail(err);
    let entries = 0, pages = 0;
    const seen = new Set();
    res.on('searchEntry', (entry) => {
      entries++;
      seen.add(String(entry.objectName || entry.dn).toLowerCase());
    });
    res.on('page', () => { pages++; });
    res.on('error', fail);
    res.on('end', (result) => {
      console.log('code\t' + (result ? result.status : 'none'));
      console.log('entries\t' + entries);
      console.log('unique\t' + seen.size);
      console.log('pages\t' + pages);
      client.unbind(() => process.exit(0));
    });
  });
});
