// One read transaction across a batch of reads.
//
// Each get, all or run of a read-only statement outside a transaction begins and
// ends a read transaction of its own: in WAL mode a lock and an unlock of the
// shared-memory file, each a system call while no other connection of the process
// holds that lock, which costs more than a point lookup itself. The members of a
// batch (statement_request.h) were all issued before it started and run back to
// back with nothing else of the connection between them, so they share one: the
// snapshot taken as the batch starts is one each of them could have read (taken
// after it was issued, before it completes). A small statement of the connection's
// own, stepped to its row and left there, keeps the transaction open across the
// members' resets; it is reset after the last member.
//
// Not where someone would see the statement: a trace or profile hook, an
// authorizer policy (it would be asked about the PRAGMA). A member that an
// interrupt stopped ends the hold at once, so that SQLite's interrupt flag clears
// before the next member as it does without it.
//
// Threads: whichever thread runs the batch, holding nothing else of the
// connection; the connection's mutex is taken inside. dropSnapshotHold: the
// closing thread, with no operation of the connection running.
#pragma once

namespace tarnwick {

class Database;

// Whether the hold was taken (the batch's members read only).
bool beginSnapshotHold(Database& db);
// After a member: ends the hold early when that member was interrupted.
void checkSnapshotHold(Database& db);
void endSnapshotHold(Database& db);
// Before the connection closes: the holder statement goes.
void dropSnapshotHold(Database& db);

}  // namespace tarnwick
