// The check of a database folder for "quarvel -check": what a start would need of it,
// looked at without opening the database or taking its lock, so that a server running
// on it goes on undisturbed.
#pragma once

#include <string>

namespace quarvel {

struct Backend;

// Checks an ldbm definition's folder: it exists, is a folder this process may read,
// write and enter, holds no unfinished import, and each database file in it (the
// B-tree files, NEXTID, the lock file) can be read and written. Returns 0, or -1 with
// every problem found, one per line, in *error. *note tells, when it is so, that a
// server holds the folder now (not an error).
int ldbm_check_folder(const Backend* be, std::string* error, std::string* note);

}  // namespace quarvel
