// RowSet: the result rows one request captured on a worker thread, kept flat so
// that capturing a row costs no allocation of its own: the cells of all rows lie
// row after row in one array, and the bytes of all texts and small blobs in one
// byte arena. Blobs over 4095 bytes keep a string each, so that they can be handed
// to JavaScript without a copy.
//
// Threads: filled by one worker step (or, for each(), by the worker under the
// channel mutex), then read and emptied on the JavaScript thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "values/sql_value.h"

namespace tarnwick {

struct CapturedCell {
  SqlKind kind = SqlKind::Null;
  uint32_t size = 0;  // Text/Blob byte count
  union {
    int64_t integer;  // Integer
    double real;      // Float
    size_t offset;    // Text/small Blob: arena offset; large Blob: index in largeBlobs
  };
  CapturedCell() : integer(0) {}
};

class RowSet {
 public:
  size_t rowCount() const { return columnCount_ == 0 ? rowCount_ : cells_.size() / columnCount_; }
  bool empty() const { return rowCount() == 0; }
  uint32_t columnCount() const { return columnCount_; }

  CapturedCell* row(size_t index) { return cells_.data() + index * columnCount_; }
  const char* bytes(const CapturedCell& cell) const { return arena_.data() + cell.offset; }
  bool isLarge(const CapturedCell& cell) const {
    return cell.kind == SqlKind::Blob && cell.size > kZeroCopyBlobThreshold;
  }
  // The bytes of a large blob, to be moved out (zero-copy hand-over) or read.
  std::string& largeBlob(const CapturedCell& cell) { return largeBlobs_[cell.offset]; }

  // Appends the row `statement` is positioned on (worker thread).
  void capture(sqlite3_stmt* statement);

  // Room for `cells` cells and `bytes` arena bytes. Reserving on the JavaScript
  // thread keeps a capture's big buffers in the main thread's allocator, where
  // the next capture finds them again whichever worker runs it.
  void reserve(size_t cells, size_t bytes) {
    cells_.reserve(cells);
    arena_.reserve(bytes);
  }
  size_t cellCount() const { return cells_.size(); }
  size_t arenaBytes() const { return arena_.size(); }

  void clear();
  void swap(RowSet& other) noexcept;

 private:
  void appendBytes(CapturedCell& cell, const void* data, int size);

  uint32_t columnCount_ = 0;
  size_t rowCount_ = 0;  // rows of zero columns (cells_ stays empty for them)
  std::vector<CapturedCell> cells_;
  std::string arena_;
  std::vector<std::string> largeBlobs_;
};

// Captures the current row of `statement` into `rows`; fills `columnNames` (a name
// SQLite reports as absent is the empty string) when it is still empty, so the
// names of a request are read with its first row.
void captureRow(sqlite3_stmt* statement, RowSet& rows, std::vector<std::string>& columnNames);

// The names of the result columns of `statement` (empty string for an absent name).
void readColumnNames(sqlite3_stmt* statement, std::vector<std::string>& names);

}  // namespace tarnwick
