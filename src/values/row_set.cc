// Capturing result rows on the worker thread.
#include "values/row_set.h"

namespace tarnwick {

void RowSet::capture(sqlite3_stmt* statement) {
  if (cells_.empty() && rowCount_ == 0) {
    columnCount_ = static_cast<uint32_t>(sqlite3_column_count(statement));
  }
  if (columnCount_ == 0) {
    rowCount_++;
    return;
  }
  size_t first = cells_.size();
  cells_.resize(first + columnCount_);
  CapturedCell* cell = cells_.data() + first;
  for (uint32_t i = 0; i < columnCount_; i++, cell++) {
    int column = static_cast<int>(i);
    int type = sqlite3_column_type(statement, column);
    switch (type) {
      case SQLITE_INTEGER:
        cell->kind = SqlKind::Integer;
        cell->integer = sqlite3_column_int64(statement, column);
        break;
      case SQLITE_FLOAT:
        cell->kind = SqlKind::Float;
        cell->real = sqlite3_column_double(statement, column);
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        bool text = type == SQLITE_TEXT;
        cell->kind = text ? SqlKind::Text : SqlKind::Blob;
        // Pointer first, then the size: the size is that of the form just read.
        const void* data = text ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                : sqlite3_column_blob(statement, column);
        int size = sqlite3_column_bytes(statement, column);
        if (data == nullptr || size <= 0) break;  // empty text / zero-length blob
        cell->size = static_cast<uint32_t>(size);
        if (!text && cell->size > kZeroCopyBlobThreshold) {
          cell->offset = largeBlobs_.size();
          largeBlobs_.emplace_back(static_cast<const char*>(data), cell->size);
        } else {
          cell->offset = arena_.size();
          arena_.append(static_cast<const char*>(data), cell->size);
        }
        break;
      }
      default:
        cell->kind = SqlKind::Null;
        break;
    }
  }
}

void RowSet::clear() {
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
