/* The plain-C side of the backup, blob and image benchmark (bench/transfer.js):
 * the same work against the very SQLite build the add-on links, with no
 * JavaScript in the way. Each command prints one JSON object on stdout.
 *
 *   transfer backup    SOURCE DEST            open DEST, backup_init, step(-1), finish
 *   transfer blob      DB TABLE COLUMN ROWID CHUNK PASSES   read the whole cell in chunks
 *   transfer serialize DB ITERATIONS          sqlite3_serialize("main") and free
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sqlite3.h"

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void die(sqlite3 *db, const char *what) {
  fprintf(stderr, "transfer: %s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
  exit(1);
}

/* The add-on's connection settings (Database open). */
static sqlite3 *openDb(const char *path) {
  sqlite3 *db = NULL;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path, &db, flags, NULL) != SQLITE_OK) die(db, "open");
  sqlite3_busy_timeout(db, 1000);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

static int backup(const char *source, const char *dest) {
  sqlite3 *src = openDb(source);
  double start = nowMs();
  sqlite3 *out = NULL;
  if (sqlite3_open_v2(dest, &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK) die(out, dest);
  sqlite3_backup *b = sqlite3_backup_init(out, "main", src, "main");
  if (b == NULL) die(out, "backup_init");
  int rc = sqlite3_backup_step(b, -1);
  if (rc != SQLITE_DONE) die(out, "backup_step");
  int pages = sqlite3_backup_pagecount(b);
  sqlite3_backup_finish(b);
  sqlite3_close(out);
  double ms = nowMs() - start;
  sqlite3_close(src);
  printf("{\"ms\":%.3f,\"pages\":%d}\n", ms, pages);
  return 0;
}

static int blob(const char *path, const char *table, const char *column, long long rowid, int chunk,
                int passes) {
  sqlite3 *db = openDb(path);
  sqlite3_blob *h = NULL;
  if (sqlite3_blob_open(db, "main", table, column, rowid, 0, &h) != SQLITE_OK) die(db, "blob_open");
  int size = sqlite3_blob_bytes(h);
  unsigned char *buf = malloc(chunk);
  if (buf == NULL) die(NULL, "malloc");
  unsigned long sum = 0;
  double start = nowMs();
  for (int p = 0; p < passes; p++) {
    for (int at = 0; at + chunk <= size; at += chunk) {
      if (sqlite3_blob_read(h, buf, chunk, at) != SQLITE_OK) die(db, "blob_read");
      sum += buf[chunk - 1];
    }
  }
  double ms = nowMs() - start;
  sqlite3_blob_close(h);
  sqlite3_close(db);
  free(buf);
  printf("{\"ms\":%.3f,\"bytes\":%d,\"check\":%lu}\n", ms, size, sum);
  return 0;
}

static int serialize(const char *path, int iterations) {
  sqlite3 *db = openDb(path);
  sqlite3_int64 size = 0;
  double start = nowMs();
  for (int i = 0; i < iterations; i++) {
    unsigned char *image = sqlite3_serialize(db, "main", &size, 0);
    if (image == NULL) die(db, "serialize");
    sqlite3_free(image);
  }
  double ms = nowMs() - start;
  sqlite3_close(db);
  printf("{\"ms\":%.3f,\"bytes\":%lld}\n", ms, (long long)size);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "backup") == 0) return backup(argv[2], argv[3]);
  if (argc == 8 && strcmp(argv[1], "blob") == 0) {
    return blob(argv[2], argv[3], argv[4], atoll(argv[5]), atoi(argv[6]), atoi(argv[7]));
  }
  if (argc == 4 && strcmp(argv[1], "serialize") == 0) return serialize(argv[2], atoi(argv[3]));
  fprintf(stderr, "usage: transfer backup SOURCE DEST | blob DB TABLE COLUMN ROWID CHUNK PASSES | serialize DB N\n");
  return 2;
}
