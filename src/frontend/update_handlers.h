// The handlers of the update and compare requests. Each decodes its request from the
// operation's message, answers through send_ldap_result or the database, and returns
// nothing.
#pragma once

namespace quarvel {

struct Connection;
struct Operation;

void do_add(Connection* conn, Operation* op);
void do_delete(Connection* conn, Operation* op);
void do_modify(Connection* conn, Operation* op);
void do_modrdn(Connection* conn, Operation* op);
void do_compare(Connection* conn, Operation* op);

}  // namespace quarvel
