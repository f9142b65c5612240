// quarvel-ldif: imports LDIF into, and exports LDIF from, a database of a quarvel
// configuration while the server is not running on it (see tools/ldif.h).
#include "tools/ldif.h"

int main(int argc, char** argv) { return quarvel::ldif_tool_main(argc, argv); }
