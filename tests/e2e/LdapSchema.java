// JNDI in its default settings against a quarvel server with "ldapv3 on", for
// test_ldapv3_apps.py: reads the schema through DirContext.getSchema and prints one
// "name<TAB>value" line per fact; the Python test compares them.
//
// Usage: java LdapSchema ldap://HOST:PORT
import java.util.ArrayList;
import java.util.Collections;
import java.util.Hashtable;
import java.util.List;
import javax.naming.Context;
import javax.naming.NamingEnumeration;
import javax.naming.directory.Attribute;
import javax.naming.directory.Attributes;
import javax.naming.directory.DirContext;
import javax.naming.directory.InitialDirContext;

public class LdapSchema {
  static void fact(String name, Object value) {
    System.out.println(name + "\t" + value);
  }

  static String values(Attribute a) throws Exception {
    List<String> out = new ArrayList<>();
    if (a != null) {
      NamingEnumeration<?> e = a.getAll();
      while (e.hasMore()) out.add(e.next().toString().toLowerCase());
    }
    Collections.sort(out);
    return String.join(" ", out);
  }

  public static void main(String[] args) throws Exception {
    Hashtable<String, String> env = new Hashtable<>();
    env.put(Context.INITIAL_CONTEXT_FACTORY, "com.sun.jndi.ldap.LdapCtxFactory");
    env.put(Context.PROVIDER_URL, args[0]);
    DirContext ctx = new InitialDirContext(env);
    DirContext schema = ctx.getSchema("");
    Attributes person = ((DirContext) schema.lookup("ClassDefinition/person")).getAttributes("");
    fact("person_numericoid", person.get("NUMERICOID").get());
    fact("person_must", values(person.get("MUST")));
    Attributes cn = ((DirContext) schema.lookup("AttributeDefinition/cn")).getAttributes("");
    fact("cn_numericoid", cn.get("NUMERICOID").get());
    Attributes stamp =
        ((DirContext) schema.lookup("AttributeDefinition/modifyTimestamp")).getAttributes("");
    Attribute single = stamp.get("SINGLE-VALUE");
    fact("modifytimestamp_single", single != null ? single.get() : "absent");
    ctx.close();
  }
}
