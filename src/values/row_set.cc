// Capturing result rows on the worker thread.
#include "values/row_set.h"

namespace tarnwick {

// Packs result rows into one flat cell array, so row r starts at r * columnCount_. The first row
// after construction or clear() fixes the width for the whole set; captureRow reads the column
// names just before it. Text and blob bytes pass through appendBytes, and a cell stores an offset
// or index rather than a pointer because the buffers can move as they grow.
void RowSet::capture(sqlite3_stmt* statement) {
  if (cells_.empty() && rowCount_ == 0) {
    columnCount_ = static_cast<uint32_t>(sqlite3_column_count(statement));
  }
  // Such rows add no cells, so they must be counted here; for wider rows rowCount_ stays 0 and
  // rowCount() divides the cell count instead.
  if (columnCount_ == 0) {
    rowCount_++;
    return;
  }
  size_t first = cells_.size();
  cells_.resize(first + columnCount_);
  // Taken after the resize, which may reallocate the array. With 3 columns and two rows stored,
  // first is 6.
  CapturedCell* cell = cells_.data() + first;
  for (uint32_t i = 0; i < columnCount_; i++, cell++) {
    // One call that takes the connection mutex per column; the value accessors
    // below take none (the caller holds the mutex).
    sqlite3_value* value = sqlite3_column_value(statement, static_cast<int>(i));
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        cell->kind = SqlKind::Integer;
        cell->integer = sqlite3_value_int64(value);
        break;
      case SQLITE_FLOAT:
        cell->kind = SqlKind::Float;
        cell->real = sqlite3_value_double(value);
        break;
      case SQLITE_TEXT:
        cell->kind = SqlKind::Text;
        appendBytes(*cell, sqlite3_value_text(value), sqlite3_value_bytes(value));
        break;
      case SQLITE_BLOB:
        cell->kind = SqlKind::Blob;
        appendBytes(*cell, sqlite3_value_blob(value), sqlite3_value_bytes(value));
        break;
      default:
        cell->kind = SqlKind::Null;
        break;
    }
  }
}

// Pointer first, then the size: the size is that of the form just read.
void RowSet::appendBytes(CapturedCell& cell, const void* data, int size) {
  // The cell keeps its kind with size 0, so empty text stays distinct from NULL.
  if (data == nullptr || size <= 0) return;  // empty text / zero-length blob
  cell.size = static_cast<uint32_t>(size);
  // isLarge reads kind and size, so both must be set by now. A blob of 4095 bytes still goes to
  // the arena, one of 4096 gets its own string, and text of any length uses the arena.
  if (isLarge(cell)) {
    cell.offset = largeBlobs_.size();
    largeBlobs_.emplace_back(static_cast<const char*>(data), cell.size);
  } else {
    cell.offset = arena_.size();
    arena_.append(static_cast<const char*>(data), cell.size);
  }
}

void RowSet::clear() {
  // Together with the emptied cells, this lets the next capture take a new width.
  columnCount_ = 0;
  rowCount_ = 0;
  cells_.clear();
  arena_.clear();
  largeBlobs_.clear();
}

void RowSet::swap(RowSet& other) noexcept {
  std::swap(columnCount_, other.columnCount_);
  std::swap(rowCount_, other.rowCount_);
  cells_.swap(other.cells_);
  arena_.swap(other.arena_);
  largeBlobs_.swap(other.largeBlobs_);
}

void readColumnNames(sqlite3_stmt* statement, std::vector<std::string>& names) {
  int count = sqlite3_column_count(statement);
  names.clear();
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    const char* name = sqlite3_column_name(statement, i);
    names.emplace_back(name != nullptr ? name : "");
  }
}

void captureRow(sqlite3_stmt* statement, RowSet& rows, std::vector<std::string>& columnNames) {
  if (columnNames.empty()) readColumnNames(statement, columnNames);
  rows.capture(statement);
}

}  // namespace tarnwick
