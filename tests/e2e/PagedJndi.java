// JNDI in its default settings against a quarvel server, for test_paged.py: binds, pages
// through a subtree with a critical PagedResultsControl and a SortControl on cn (as the
// JDK's documented sample does), and prints one "name<TAB>value" line per fact.
//
// Usage: java PagedJndi URL BIND_DN PASSWORD BASE PAGE_SIZE
import java.util.HashSet;
import java.util.Hashtable;
import java.util.Set;
import javax.naming.Context;
import javax.naming.NamingEnumeration;
import javax.naming.directory.SearchControls;
import javax.naming.directory.SearchResult;
import javax.naming.ldap.Control;
import javax.naming.ldap.InitialLdapContext;
import javax.naming.ldap.LdapContext;
import javax.naming.ldap.PagedResultsControl;
import javax.naming.ldap.PagedResultsResponseControl;
import javax.naming.ldap.SortControl;
import javax.naming.ldap.SortResponseControl;

public class PagedJndi {
  public static void main(String[] args) throws Exception {
    Hashtable<String, String> env = new Hashtable<>();
    env.put(Context.INITIAL_CONTEXT_FACTORY, "com.sun.jndi.ldap.LdapCtxFactory");
    env.put(Context.PROVIDER_URL, args[0]);
    env.put(Context.SECURITY_AUTHENTICATION, "simple");
    env.put(Context.SECURITY_PRINCIPAL, args[1]);
    env.put(Context.SECURITY_CREDENTIALS, args[2]);
    env.put("java.naming.referral", "ignore");
    LdapContext ctx = new InitialLdapContext(env, null);
    int size = Integer.parseInt(args[4]);
    SearchControls sc = new SearchControls();
    sc.setSearchScope(SearchControls.SUBTREE_SCOPE);
    sc.setReturningAttributes(new String[] {"cn"});
    byte[] cookie = null;
    int entries = 0;
    Set<String> seen = new HashSet<>();
    boolean sorted = true;
    String previous = null;
    String first = null;
    do {
      ctx.setRequestControls(new Control[] {
          new PagedResultsControl(size, cookie, Control.CRITICAL),
          new SortControl(new String[] {"cn"}, Control.CRITICAL)});
      NamingEnumeration<SearchResult> results = ctx.search(args[3], "(objectclass=person)", sc);
      while (results.hasMore()) {
        SearchResult r = results.next();
        String cn = (String) r.getAttributes().get("cn").get();
        if (first == null) first = cn;
        if (previous != null && previous.compareToIgnoreCase(cn) > 0) sorted = false;
        previous = cn;
        entries++;
        seen.add(r.getNameInNamespace().toLowerCase());
      }
      cookie = null;
      Control[] response = ctx.getResponseControls();
      if (response != null) {
        for (Control c : response) {
          if (c instanceof PagedResultsResponseControl) {
            cookie = ((PagedResultsResponseControl) c).getCookie();
          } else if (c instanceof SortResponseControl && !((SortResponseControl) c).isSorted()) {
            sorted = false;
          }
        }
      }
    } while (cookie != null && cookie.length > 0);
    System.out.println("entries\t" + entries);
    System.out.println("unique\t" + seen.size());
    System.out.println("sorted\t" + sorted);
    System.out.println("first\t" + first);
    ctx.close();
  }
}
