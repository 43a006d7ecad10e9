// The attach gate: keeps SQL from opening database files other than the allowed ones.
//
// SQLite opens a database file by name from SQL in one place, ATTACH, which VACUUM
// INTO also goes through (it attaches its target with a nested "ATTACH %Q", so the
// authorizer sees the target's name even when SQL computed it). The gate answers
// SQLITE_ATTACH with the allowed-path rules below, and refuses the PRAGMAs that point
// SQLite at a directory or file for files it creates itself. No Node-API here, so
// the rules can be unit-tested natively.
#pragma once

#include <string>
#include <vector>

#include "sqlite3.h"

namespace tarnwick {

// May ATTACH open `fileName` (SQLite's SQLITE_ATTACH argument; null when the name is
// not a plain string literal, so it is only known when the statement runs)?
//  - null: no;
//  - names that open no file of that name: ":memory:", "" (the anonymous temporary
//    database, which plain VACUUM attaches) and, on a connection that takes URI file
//    names, a "file:" URI whose path SQLite reads as ":memory:" or "", or whose last
//    mode= is "memory", with no vfs= other than the default VFS: yes;
//  - otherwise only a name equal to an allowed entry, or a relative name that equals
//    one once joined to the current working directory. Equality is byte equality,
//    except that a backslash in an entry may stand for a slash (on Windows, where
//    SQLite reads both as separators, in either text).
bool attachPathAllowed(const char* fileName, bool uriFileNames,
                       const std::vector<std::string>& allowed);

// True for a PRAGMA that, given a value, makes SQLite create files in a place named
// by SQL (temp_store_directory and its relatives).
bool isFileSystemPragma(const char* pragmaName, const char* value);

}  // namespace tarnwick
