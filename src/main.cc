// The program entry: command keywords, then console or service mode.
#include "service/server_main.h"

int main(int argc, char** argv) { return quarvel::program_entry(argc, argv); }
