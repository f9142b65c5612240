// quarvel-replicate: sends the changes of a master's replication logs to its replicas
// (see tools/replicate.h).
#include "tools/replicate.h"

int main(int argc, char** argv) { return quarvel::replicate_main(argc, argv); }
